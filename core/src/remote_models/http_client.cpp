#include "core/src/remote_models/http_client.hpp"

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace quorvane_marrowgate_core::remote_models {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  body->append(data, size * count);
  return size * count;
}

// The client's error for a failed transfer: libcurl's detailed text when it
// gave one, else the text of the code.
platform::Error curl_error(CURLcode code, const char* detail) {
  std::string text = detail != nullptr && detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return platform::Error(std::move(text));
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  global_init();
  handle_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

platform::Result<HttpResponse> HttpClient::get(std::string_view url) {
  CURL* curl = static_cast<CURL*>(handle_);
  if (curl == nullptr) return platform::fail("the HTTP client could not be initialised");
  curl_easy_reset(curl);

  const std::string url_text(url);
  HttpResponse response;
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  // Only web protocols are spoken, whatever the URL or a proxy names.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (options_.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file->c_str());

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<std::uint16_t>(status);
  if (code != CURLE_OK) {
    // Without a status line the request itself failed; after one, the
    // body broke off.
    if (status == 0) return platform::fail(curl_error(code, detail));
    response.body.clear();
    response.body_error = platform::Error("error reading a body from connection", curl_error(code, detail));
  }
  return response;
}

}  // namespace quorvane_marrowgate_core::remote_models
