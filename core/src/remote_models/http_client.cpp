#include "core/src/remote_models/http_client.hpp"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include <curl/curl.h>
#include <fmt/format.h>

namespace quorvane_marrowgate_core::remote_models {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The client's error for a failed transfer: libcurl's detailed text when it
// gave one, else the text of the code.
platform::Error curl_error(CURLcode code, const char* detail) {
  std::string text = detail != nullptr && detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return platform::Error(std::move(text));
}

// Whether `url` holds a control character: C0, DEL, or a C1 code point in
// UTF-8. libcurl would cut the URL at a NUL and send the rest as it is.
bool has_control_character(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < url.size()) {
      const auto next = static_cast<unsigned char>(url[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Why a callback ended the transfer.
enum class Stop : std::uint8_t { None, NotSuccess, TooLarge, OutOfMemory, Downgrade };

// State of one transfer, shared with the callbacks.
struct Transfer {
  CURL* curl = nullptr;
  Body* body = nullptr;
  std::size_t limit = 0;
  Stop stop = Stop::None;
  // The current response's Content-Length, when it gave one that is a
  // number; saturated at the largest value.
  std::optional<std::uint64_t> declared;
  // The current response named a Location.
  bool location = false;
  // The current response is a redirect, which libcurl follows or refuses;
  // its body is not kept, and counts here against the limit.
  bool redirecting = false;
  std::size_t discarded = 0;
  // The final response's headers are complete.
  bool body_started = false;
  // Some hop of this request went over https.
  bool saw_https = false;
};

long response_code(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Digits of a Content-Length value, saturated; nullopt when not a number
// (libcurl refuses those itself).
std::optional<std::uint64_t> parse_length(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n')) {
    value.remove_suffix(1);
  }
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    n = n > (kMax - digit) / 10 ? kMax : n * 10 + digit;
  }
  return n;
}

// Runs before every request is sent, the first and each redirect's: a
// fresh hop, and no way back from https to http.
int on_prerequest(void* user, char*, char*, int, int) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  t.declared.reset();
  t.location = t.redirecting = t.body_started = false;
  t.discarded = 0;
  const char* scheme = nullptr;
  curl_easy_getinfo(t.curl, CURLINFO_SCHEME, &scheme);
  const bool https = scheme != nullptr && strcasecmp(scheme, "https") == 0;
  if (t.saw_https && !https) {
    t.stop = Stop::Downgrade;
    return CURL_PREREQFUNC_ABORT;
  }
  t.saw_https = t.saw_https || https;
  return CURL_PREREQFUNC_OK;
}

// Header lines of every response. At the end of a head: a redirect is
// left to libcurl; any other answer outside 2xx ends the transfer there,
// its status is all that counts; a 2xx answer that announces a body above
// the limit is refused, else room is made for the body.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.body_started) return n;  // trailers after a chunked body
  const std::string_view line(data, n);
  constexpr std::string_view kLength = "content-length:";
  constexpr std::string_view kLocation = "location:";
  const auto has_name = [&](std::string_view name) {
    return line.size() >= name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0;
  };
  if (line.starts_with("HTTP/")) {
    t.declared.reset();
    t.location = false;
  } else if (line == "\r\n" || line == "\n") {
    const long status = response_code(t.curl);
    if (status < 200) return n;  // an interim answer; the final one follows
    if (status >= 300 && status <= 399 && t.location) {
      t.redirecting = true;
      return n;
    }
    if (!is_success(status)) {
      t.stop = Stop::NotSuccess;
      return 0;
    }
    if (t.declared) {
      if (*t.declared > t.limit) {
        t.stop = Stop::TooLarge;
        return 0;
      }
      if (!t.body->reserve(static_cast<std::size_t>(*t.declared))) {
        t.stop = Stop::OutOfMemory;
        return 0;
      }
    }
    t.body_started = true;
  } else if (has_name(kLength)) {
    t.declared = parse_length(line.substr(kLength.size()));
  } else if (has_name(kLocation)) {
    t.location = true;
  }
  return n;
}

// Body bytes: kept for a 2xx answer up to the limit.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.redirecting) {
    if (n > t.limit - t.discarded) {
      t.stop = Stop::TooLarge;
      return 0;
    }
    t.discarded += n;
    return n;
  }
  if (!is_success(response_code(t.curl))) {
    t.stop = Stop::NotSuccess;
    return 0;
  }
  t.body_started = true;
  if (n > t.limit - t.body->size()) {
    t.stop = Stop::TooLarge;
    return 0;
  }
  if (!t.body->append(data, n, t.limit)) {
    t.stop = Stop::OutOfMemory;
    return 0;
  }
  return n;
}

}  // namespace

std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  for (std::size_t start = 0; start < meminfo.size();) {
    std::size_t end = meminfo.find('\n', start);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kib = 0;
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9' && digits < 19) {
      kib = kib * 10 + static_cast<std::uint64_t>(line[digits] - '0');
      ++digits;
    }
    if (digits == 0 || line.substr(digits) != " kB") return std::nullopt;
    return kib > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max()
                                                                  : kib * 1024;
  }
  return std::nullopt;
}

std::size_t model_body_limit() {
  std::ifstream in("/proc/meminfo");
  std::stringstream text;
  text << in.rdbuf();
  const std::optional<std::uint64_t> available = parse_mem_available(text.str());
  if (!available || *available >= kMaxModelBody) return kMaxModelBody;
  return static_cast<std::size_t>(*available);
}

Body::~Body() { std::free(data_); }

Body::Body(Body&& other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

Body& Body::operator=(Body&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

bool Body::reserve(std::size_t total) noexcept {
  if (total <= capacity_) return true;
  void* grown = std::realloc(data_, total);
  if (grown == nullptr) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = total;
  return true;
}

bool Body::append(const char* data, std::size_t n, std::size_t max_total) noexcept {
  if (n == 0) return true;
  const std::size_t need = size_ + n;
  if (need > capacity_) {
    constexpr std::size_t kFirst = 16 * 1024;
    std::size_t want = capacity_ > max_total / 2 ? max_total : std::max(capacity_ * 2, kFirst);
    want = std::min(std::max(want, need), std::max(max_total, need));
    if (!reserve(want)) return false;
  }
  std::memcpy(data_ + size_, data, n);
  size_ = need;
  return true;
}

void Body::clear() noexcept {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  global_init();
  handle_ = curl_easy_init();
  multi_ = curl_multi_init();
}

HttpClient::~HttpClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

bool HttpClient::is_cancelled() const noexcept {
  if (!options_.cancelled) return false;
  try {
    return options_.cancelled();
  } catch (...) {
    return false;
  }
}

platform::Result<HttpResponse> HttpClient::get(std::string_view url, std::size_t max_body) {
  CURL* curl = static_cast<CURL*>(handle_);
  CURLM* multi = static_cast<CURLM*>(multi_);
  if (curl == nullptr || multi == nullptr) return platform::fail("the HTTP client could not be initialised");
  if (has_control_character(url)) return platform::fail("URL holds a control character");
  curl_easy_reset(curl);

  const std::string url_text(url);
  HttpResponse response;
  Transfer transfer;
  transfer.curl = curl;
  transfer.body = &response.body;
  transfer.limit = max_body;
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &on_prerequest);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  // A proxy's CONNECT answer is not the store's.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Only web protocols are spoken, whatever the URL, a proxy or a redirect
  // names.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (options_.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file->c_str());

  // The multi interface lets the wait be cut short between polls.
  bool cancelled = false;
  std::optional<CURLcode> result;
  CURLMcode multi_code = curl_multi_add_handle(multi, curl);
  while (multi_code == CURLM_OK) {
    if (is_cancelled()) {
      cancelled = true;
      break;
    }
    int running = 0;
    multi_code = curl_multi_perform(multi, &running);
    if (multi_code != CURLM_OK || running == 0) break;
    multi_code = curl_multi_poll(multi, nullptr, 0, kCancelPollMillis, nullptr);
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == curl) result = message->data.result;
  }
  curl_multi_remove_handle(multi, curl);
  response.status = static_cast<std::uint16_t>(response_code(curl));

  if (cancelled) return platform::fail("request cancelled");
  if (!result) {
    return platform::fail(fmt::format("the HTTP client failed: {}", curl_multi_strerror(multi_code)));
  }
  switch (transfer.stop) {
    case Stop::None: break;
    case Stop::NotSuccess:
      response.body.clear();
      return response;
    case Stop::TooLarge:
      if (!transfer.body_started && transfer.declared) {
        return platform::fail(fmt::format("body too large: {} bytes announced, the limit is {} bytes",
                                          *transfer.declared, max_body));
      }
      return platform::fail(fmt::format("body too large: more than the limit of {} bytes", max_body));
    case Stop::OutOfMemory: return platform::fail("not enough memory for the body");
    case Stop::Downgrade: return platform::fail("refusing a redirect from https to http");
  }
  if (*result != CURLE_OK) {
    // Before the final answer's headers were complete the answer did not
    // arrive; after them, its body broke off.
    if (!transfer.body_started) return platform::fail(curl_error(*result, detail));
    response.body.clear();
    response.body_error = platform::Error("error reading a body from connection", curl_error(*result, detail));
  }
  return response;
}

}  // namespace quorvane_marrowgate_core::remote_models
