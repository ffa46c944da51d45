// A small blocking HTTP client over libcurl, as the store client uses it:
// GET only, whole bodies read into memory, libcurl's default settings (no
// time limit, no redirects followed, proxies from the environment, TLS peers
// verified against the system's certificate store).
//
// Thread-safety: one HttpClient is used by one thread at a time; separate
// clients may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace quorvane_marrowgate_core::remote_models {

// What arrived for one GET: the status and, when the transfer completed,
// the whole body; when the body broke off after the status line,
// `body_error` holds the client's error instead.
struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  std::optional<platform::Error> body_error;

  bool success() const { return status >= 200 && status <= 299; }
};

// Extra settings for tests only; the store client uses the defaults.
struct HttpClientOptions {
  // A CA bundle to trust instead of the system's store.
  std::optional<std::string> ca_file;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one GET. Fails with the client error when no status line arrived
  // (connection, TLS, proxy, malformed URL ...).
  platform::Result<HttpResponse> get(std::string_view url);

 private:
  HttpClientOptions options_;
  void* handle_ = nullptr;  // CURL*, reused so connections are kept alive
};

}  // namespace quorvane_marrowgate_core::remote_models
