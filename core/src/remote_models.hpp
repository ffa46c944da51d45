// The model store client.
//
// The store is a public object-storage bucket read with plain GET requests
// and no authentication. `fetch` resolves one named model into the local
// cache and returns the paths of the components the caller does not already
// have; `list` returns the names of the models the store publishes. The
// documents the store answers with, the records handed to the scan start and
// the store's one error type, `ModelError`, are declared here too.
//
// Cache layout: {cache}/{detector}/{model}/{component}/{version}/{file},
// for example {cache}/pii-detector-v1/demo/svm/3/model.bin. A file that
// exists there is trusted and reused; nothing is deleted or overwritten.
// Downloads go to a temporary name in the target directory and are renamed
// into place only once complete, so an interrupted write never leaves a
// partial file under the final name.
//
// Service location: the store's base URL is fixed at build time
// (kDefaultStoreUrl) and can be overridden per process with the environment
// variable named by kStoreUrlEnv. Proxies come from the environment as
// libcurl reads it (http_proxy, HTTPS_PROXY/https_proxy, ALL_PROXY/all_proxy,
// NO_PROXY/no_proxy). TLS peers are verified against the system's roots.
//
// Requests: redirects are followed (at most 10, to http and https only,
// never from https to http); errors and log lines name the URL asked for.
// A body is read whole into memory, at most 16 MiB for a listing or
// latest.json and at most 4 GiB or the available memory (MemAvailable),
// whichever is less, for a model file; a longer body, announced or
// received, fails as the Network error of its request. Model names,
// versions and listed object names are percent-encoded where they enter a
// URL (percent_encode_path); the cache folders keep them as they are. A URL
// holding a control character is refused before it is sent, as its Network
// error.
// There is no time limit; a request ends early only when cancelled.
//
// Every call blocks the calling thread until it completes; requests of one
// resolution are made one after another on one client. Log events (all at
// DEBUG) have the target "quorvane_marrowgate_core::remote_models".
// Thread-safety: the functions share no state and may run concurrently.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

namespace quorvane_marrowgate_core::remote_models {

inline constexpr std::string_view kLogTarget = "quorvane_marrowgate_core::remote_models";

// Top prefix of every published model in the bucket.
inline constexpr std::string_view kTopPrefix = "pii-detection-models";

// Environment variable that overrides the store's base URL, for example
// "http://127.0.0.1:8080" (a final "/" is ignored).
inline constexpr std::string_view kStoreUrlEnv = "MARROWGATE_STORE_URL";

// The base URL chosen at build time.
std::string_view default_store_url();

// The store's base URL in effect: the environment override when it is set
// and not empty, else the build-time default; without a final "/".
std::string store_base_url();

// The listing endpoint: base URL + "/storage/v1/b/marrowgate/o".
std::string listing_endpoint();

// The download base: base URL + "/marrowgate/". An object's content is at
// the download base followed by the object's full name.
std::string download_base();

// ---------------------------------------------------------------------------
// Store documents

// The version label of one published component; a plain JSON string.
struct Version {
  std::string text;
  bool operator==(const Version&) const = default;
};

// One object of a listing.
struct Object {
  std::string name;
  bool operator==(const Object&) const = default;
};

// The answer to an object listing.
struct ListResponse {
  std::vector<Object> items;
  bool operator==(const ListResponse&) const = default;
};

// The answer to a listing with a delimiter: the "directories" one level
// below the prefix.
struct DelimitedListResponse {
  std::vector<std::string> prefixes;
  bool operator==(const DelimitedListResponse&) const = default;
};

// A model's pointer document, "latest.json": the current version of each
// component.
struct Latest {
  Version svm;
  Version multi_label_forest;
  std::optional<Version> vec2text;
  bool operator==(const Latest&) const = default;
};

// Readers of the documents from a whole response body. The error is the
// JSON reader's, its text ending with " at line L column C".
platform::Result<ListResponse> read_list_response(std::string_view body);
platform::Result<DelimitedListResponse> read_delimited_list_response(std::string_view body);
platform::Result<Latest> read_latest(std::string_view body);

// ---------------------------------------------------------------------------
// Resolved files

// The two weight files of the text-inversion models.
struct Vec2TextModels {
  std::filesystem::path hypothesizer;
  std::filesystem::path corrector;
  bool operator==(const Vec2TextModels&) const = default;
};

// The local files one resolution produced; a field is absent when that
// component was not fetched.
struct CachedModels {
  std::optional<std::filesystem::path> svm;
  std::optional<std::filesystem::path> multi_label_forest;
  std::optional<Vec2TextModels> vec2text;
  bool operator==(const CachedModels&) const = default;
};

// Debug forms, as the store's DEBUG lines show them:
//   Version("3")
//   Latest { svm: Version("3"), multi_label_forest: Version("2"), vec2text: None }
//   CachedModels { svm: Some("/c/x/model.bin"), multi_label_forest: None, vec2text: None }
std::string debug_form(const Version& v);
std::string debug_form(const Latest& v);
std::string debug_form(const Vec2TextModels& v);
std::string debug_form(const CachedModels& v);

// ---------------------------------------------------------------------------
// Errors

// The store client's error. Each variant carries the values listed beside
// it; `message()` is the display text, `cause()` the lower error (none for
// Http, Missing and Empty).
class ModelError {
 public:
  enum class Kind : std::uint8_t {
    Network = 0,      // URL, client error
    Http = 1,         // URL, status code
    Parse = 2,        // URL, client error
    Deserialize = 3,  // URL, JSON error
    Missing = 4,      // text
    IO = 5,           // path, I/O error
    Empty = 6,        // name, URL
  };

  static ModelError network(std::string url, platform::Error client_error);
  static ModelError http(std::string url, std::uint16_t status);
  static ModelError parse(std::string url, platform::Error client_error);
  static ModelError deserialize(std::string url, platform::Error json_error);
  static ModelError missing(std::string text);
  static ModelError io(std::filesystem::path path, platform::Error io_error);
  static ModelError empty(std::string name, std::string url);

  Kind kind() const noexcept { return kind_; }
  // URL of Network, Http, Parse, Deserialize and Empty; empty otherwise.
  const std::string& url() const noexcept { return url_; }
  // Status of Http; 0 otherwise.
  std::uint16_t status() const noexcept { return status_; }
  // Text of Missing, name of Empty; empty otherwise.
  const std::string& text() const noexcept { return text_; }
  // Path of IO; empty otherwise.
  const std::filesystem::path& path() const noexcept { return path_; }

  // The display message, e.g. "HTTP 404 Not Found returned for {url}".
  std::string message() const;
  // The carried lower error (client, JSON or I/O error), or nullptr.
  const platform::Error* cause() const noexcept { return lower_ ? &*lower_ : nullptr; }
  // Debug form: Http("http://h/x", 404); the alternate form puts every field
  // on its own indented line followed by a comma.
  std::string debug() const;
  std::string debug_alternate() const;

  // The error value of the rest of the program: the display message with
  // the carried error's chain as its causes.
  platform::Error to_error() const;

 private:
  explicit ModelError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string url_;
  std::uint16_t status_ = 0;
  std::string text_;
  std::filesystem::path path_;
  std::optional<platform::Error> lower_;
};

template <typename T>
using ModelResult = std::expected<T, ModelError>;

// "404 Not Found"; a code with no standard reason phrase gives
// "599 <unknown status code>".
std::string status_text(std::uint16_t status);

// ---------------------------------------------------------------------------
// Client

// Asked while a request of the store runs; once it answers true, that
// request ends at once and fails as the Network error of its URL with the
// cause "request cancelled". Empty: never cancelled.
using Cancelled = std::function<bool()>;

// Which components the caller already has.
struct Provided {
  bool svm = false;
  bool multi_label_forest = false;
  bool vec2text = false;
};

// Resolves `model` of the family `detector` into `cache_dir`: lists the
// model's objects, reads its latest.json and downloads (or reuses) every
// component not provided. With all three provided it returns at once,
// without any request or directory. A model name or version that is not a
// single safe path segment is refused with an IO error before any file or
// directory is touched for it.
ModelResult<CachedModels> fetch(std::string_view detector, std::string_view model,
                                const std::filesystem::path& cache_dir, Provided provided,
                                const Cancelled& cancelled = {});

// The model names the store publishes for `detector`, in listing order.
ModelResult<std::vector<std::string>> list(std::string_view detector, const Cancelled& cancelled = {});

// Whether `segment` may be used as one component of a cache path: not
// empty, not "." or "..", and free of "/", "\" and NUL.
bool is_safe_path_segment(std::string_view segment);

// (local path, remote object name) of one component file: the key is
// {detector}/{model}/{parts[0]}/{version}/{parts[1..] joined by "/"}, the
// remote name "pii-detection-models/" + key and the local path cache_dir
// joined with the key. `parts` must not be empty.
std::pair<std::filesystem::path, std::string> build_model_paths(const std::filesystem::path& cache_dir,
                                                                std::string_view detector, std::string_view model,
                                                                const std::vector<std::string_view>& parts,
                                                                std::string_view version);

// `text` as it goes into a store URL, in a path or in the listing's prefix
// query: every byte outside the unreserved characters (letters, digits,
// "-", ".", "_", "~") percent-encoded as %XX, except "/", which the names
// use to separate their levels, and control characters (C0, DEL, C1),
// which are left as they are so that the request is refused before it is
// sent. "v#1" becomes "v%231", "a b" becomes "a%20b".
std::string percent_encode_path(std::string_view text);

// `url` + "?t=" + the milliseconds since the Unix epoch (0 before it).
std::string add_cache_bust(std::string_view url);

}  // namespace quorvane_marrowgate_core::remote_models
