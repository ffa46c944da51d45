// A small blocking HTTP client over libcurl, as the store client uses it:
// GET only, whole bodies read into memory up to a limit given per request,
// redirects followed (at most kMaxRedirects, to http and https only, never
// from https to http), no time limit, proxies from the environment, TLS
// peers verified against the system's certificate store.
//
// A request can be cancelled from another thread: the client asks its
// `cancelled` predicate before the request starts and at least every
// kCancelPollMillis while it runs, and ends the request once it answers
// true.
//
// No exception leaves a libcurl callback: they only test, copy into a
// Body (which reports a refused allocation as false) and set flags.
//
// Thread-safety: one HttpClient is used by one thread at a time; separate
// clients may run concurrently. The `cancelled` predicate is called on the
// thread that runs get().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace quorvane_marrowgate_core::remote_models {

inline constexpr long kMaxRedirects = 10;
inline constexpr long kCancelPollMillis = 100;

// Body limits: a store document (a listing or latest.json) and a model
// file. The model limit in effect is the smaller of kMaxModelBody and the
// memory the system reports as available (model_body_limit()).
inline constexpr std::size_t kMaxDocumentBody = std::size_t{16} << 20;
inline constexpr std::size_t kMaxModelBody = std::size_t{4} << 30;

// MemAvailable of a /proc/meminfo text, in bytes; nullopt when absent.
std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo);

// min(kMaxModelBody, MemAvailable of /proc/meminfo); kMaxModelBody when
// /proc/meminfo cannot be read.
std::size_t model_body_limit();

// The bytes of a response body in one block. The block grows with
// realloc, which for large blocks moves pages instead of copying them, so
// a body never needs twice its size while it grows. A refused allocation
// is reported as false, never thrown.
class Body {
 public:
  Body() noexcept = default;
  ~Body();
  Body(Body&& other) noexcept;
  Body& operator=(Body&& other) noexcept;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  std::string_view view() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Makes room for `total` bytes in all.
  bool reserve(std::size_t total) noexcept;
  // Appends `n` bytes, growing the block to at most `max_total` bytes;
  // size() + n must not exceed `max_total`.
  bool append(const char* data, std::size_t n, std::size_t max_total) noexcept;
  void clear() noexcept;

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// What arrived for one GET: the final status and, when the transfer
// completed, the whole body. For a status outside 200 to 299 the body is
// not read and stays empty. When a 2xx body broke off after the headers,
// `body_error` holds the client's error instead.
struct HttpResponse {
  std::uint16_t status = 0;
  Body body;
  std::optional<platform::Error> body_error;

  bool success() const { return status >= 200 && status <= 299; }
};

struct HttpClientOptions {
  // Asked while a request runs; true ends it with the error "request
  // cancelled". Empty: never cancelled.
  std::function<bool()> cancelled;
  // For tests only: a CA bundle to trust instead of the system's store.
  std::optional<std::string> ca_file;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one GET, following redirects. Fails with the client error when
  // the answer did not arrive: a URL holding a control character (refused
  // before anything is sent), a connection, TLS or proxy failure, a
  // refused redirect, broken headers, a 2xx body longer than `max_body`
  // (announced or received), memory refused for the body, or cancellation.
  platform::Result<HttpResponse> get(std::string_view url, std::size_t max_body);

 private:
  bool is_cancelled() const noexcept;

  HttpClientOptions options_;
  void* handle_ = nullptr;  // CURL*
  void* multi_ = nullptr;   // CURLM*, holds the connections kept alive
};

}  // namespace quorvane_marrowgate_core::remote_models
