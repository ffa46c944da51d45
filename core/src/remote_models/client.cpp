// The store client: listings, the pointer document, downloads and the cache.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "core/src/remote_models.hpp"
#include "core/src/remote_models/http_client.hpp"
#include "core/src/remote_models/text_forms.hpp"
#include "platform/io/io.hpp"
#include "platform/log/log.hpp"

#ifndef QMG_MODEL_STORE_URL
#define QMG_MODEL_STORE_URL "https://storage.googleapis.com"
#endif

namespace quorvane_marrowgate_core::remote_models {

namespace fs = std::filesystem;
using platform::Error;

std::string_view default_store_url() { return QMG_MODEL_STORE_URL; }

std::string store_base_url() {
  std::string base;
  // getenv needs a NUL-terminated name, which a string_view does not promise, so the name is
  // copied into a std::string first.
  const std::string env_name(kStoreUrlEnv);
  const char* env = std::getenv(env_name.c_str());
  if (env != nullptr && env[0] != '\0') {
    base = env;
  } else {
    base = std::string(default_store_url());
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string listing_endpoint() { return store_base_url() + "/storage/v1/b/marrowgate/o"; }

std::string download_base() { return store_base_url() + "/marrowgate/"; }

bool is_safe_path_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  // The needle set is built with an explicit length of 3 so that it contains NUL; a plain literal
  // would end at the NUL and leave it unchecked.
  return segment.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::pair<fs::path, std::string> build_model_paths(const fs::path& cache_dir, std::string_view detector,
                                                   std::string_view model, const std::vector<std::string_view>& parts,
                                                   std::string_view version) {
  const std::string_view component = parts.front();
  std::string rest;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) rest += '/';
    rest += parts[i];
  }
  // Example: parts {"vec2text", "hypothesizer", "model.safetensors"}, version "3", detector "d"
  // and model "m" give the key "d/m/vec2text/3/hypothesizer/model.safetensors" and the remote name
  // "pii-detection-models/d/m/vec2text/3/hypothesizer/model.safetensors".
  const std::string key = fmt::format("{}/{}/{}/{}/{}", detector, model, component, version, rest);
  std::string remote = fmt::format("{}/{}", kTopPrefix, key);
  fs::path local = cache_dir;
  std::size_t start = 0;
  // The key is split at each "/" and appended one segment at a time, so the local path uses the
  // platform's separator; with a single part the key ends in "/" and the last segment appended is
  // empty.
  while (true) {
    const std::size_t slash = key.find('/', start);
    local /= key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return {std::move(local), std::move(remote)};
}

std::string percent_encode_path(std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    // A C1 control is two UTF-8 bytes, 0xC2 followed by 0x80–0x9F; both are copied raw, and the
    // loop skips the second byte so that it is not encoded on its own.
    const bool c1_control = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (unreserved || c == '/' || c < 0x20 || c == 0x7F) {
      out += static_cast<char>(c);
    } else if (c1_control) {
      out += text.substr(i, 2);
      ++i;
    } else {
      // Every other byte, including each byte of non-ASCII UTF-8, becomes %XX in upper-case hex:
      // '#' (0x23) gives "%23", and "é" (0xC3 0xA9) gives "%C3%A9".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string add_cache_bust(std::string_view url) {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // 128-bit arithmetic keeps seconds times 1000 from overflowing whatever the clock's count; a
  // clock at or before the epoch leaves 0.
  unsigned __int128 millis = 0;
  if (since.count() > 0) {
    const auto secs = duration_cast<seconds>(since);
    const auto nanos = duration_cast<nanoseconds>(since - secs);
    // The sub-second part is truncated: 5 s plus 999,999,999 ns gives 5999.
    millis = static_cast<unsigned __int128>(secs.count()) * 1000u + static_cast<unsigned __int128>(nanos.count()) / 1000000u;
  }
  // Written out by hand: fmt has no guaranteed 128-bit support.
  std::string digits;
  // A do-while, so a value of zero still yields the digit "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(millis % 10)));
    millis /= 10;
  } while (millis != 0);
  return fmt::format("{}?t={}", url, digits);
}

namespace {

constexpr std::string_view kNoModelsText =
    "No prebuilt models found, train models with the `svm` and `forest` top level commands and provide them with "
    "`--svm-weights` and `--forest-weights`.";

// Builds the IO error for a refused model name or version: kind InvalidInput, carried path `where`
// (the cache directory), and a text naming what was refused with its value quoted.
ModelError refused_segment(const fs::path& where, std::string_view what, std::string_view value) {
  return ModelError::io(where, Error::io(platform::IoKind::InvalidInput,
                                         fmt::format("refusing {} {}: it must be one path segment, not empty, "
                                                     "\".\" or \"..\", and without \"/\", \"\\\" or NUL",
                                                     what, quote_debug(value))));
}

// The file operations of the cache. Each returns the operating system's
// error on failure.
platform::Result<void> create_dir_all(const fs::path& dir) {
  // create_directories succeeds when the directory already exists; only a real failure sets ec,
  // whose value becomes the OS error.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return platform::fail(Error::from_errno(ec.value()));
  return {};
}

// Writes `bytes` to a new temporary file beside `path` (mode 0666 before
// the umask) and renames it into place once every byte is written and the
// file is closed. On failure the temporary file is removed and `path` is
// left untouched.
platform::Result<void> write_bytes(const fs::path& path, std::string_view bytes) {
  // One generator per thread, so concurrent calls draw random suffixes without sharing state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path temp;
  platform::io::Fd fd;
  // The temporary file sits in the target's directory, named ".{file}.{16 hex digits}.part", so
  // the rename stays within one file system; exclusive creation fails with EEXIST on a name clash,
  // and another name is then tried, up to 16 in all, while any other open error returns at once.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = path.parent_path() / fmt::format(".{}.{:016x}.part", path.filename().native(), rng());
    auto created = platform::io::open(temp.c_str(), platform::io::OpenMode::CreateExclusive);
    if (created) fd = *std::move(created);
    else if (created.error().os_error() != EEXIST) return platform::fail(std::move(created).error());
  }
  // All 16 names tried already existed.
  if (!fd) return platform::fail(Error::from_errno(EEXIST));
  const auto abandon = [&](Error error) {
    ::unlink(temp.c_str());
    return platform::fail(std::move(error));
  };
  if (auto written = platform::io::write_all(fd.get(), bytes); !written) {
    // The descriptor is closed before the temporary file is unlinked.
    fd.reset();
    return abandon(std::move(written).error());
  }
  // A failed close can report a lost write, so it too abandons the temporary file instead of
  // renaming it.
  if (auto closed = fd.close(); !closed) return abandon(std::move(closed).error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(Error::last_os_error());
  return {};
}

// The name of an Empty error: the URL's text after its last "/".
std::string last_segment(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// GETs a listing and reads it with `reader`: request failures are Network,
// a status outside 2xx Http, a broken body or a body that is not the
// document Parse.
template <typename Doc, typename Reader>
ModelResult<Doc> get_listing(HttpClient& client, const std::string& url, Reader reader) {
  // Listings are capped at the document body limit; every error carries the URL as requested, its
  // query included.
  auto response = client.get(url, kMaxDocumentBody);
  if (!response) return std::unexpected(ModelError::network(url, std::move(response.error())));
  if (!response->success()) return std::unexpected(ModelError::http(url, response->status));
  if (response->body_error) return std::unexpected(ModelError::parse(url, std::move(*response->body_error)));
  auto doc = reader(response->body.view());
  if (!doc) {
    return std::unexpected(ModelError::parse(url, Error("error decoding response body", std::move(doc.error()))));
  }
  return std::move(*doc);
}

ModelResult<Latest> fetch_and_parse_latest(HttpClient& client, const std::string& url) {
  // The "?t=" query makes each pointer request a distinct URL, so intermediate caches do not serve
  // a stale latest.json; the errors still name the URL without it.
  const std::string request_url = add_cache_bust(url);
  auto response = client.get(request_url, kMaxDocumentBody);
  if (!response) return std::unexpected(ModelError::network(url, std::move(response.error())));
  if (!response->success()) return std::unexpected(ModelError::http(url, response->status));
  // Unlike in get_listing, a broken body here is a Network error, not Parse.
  if (response->body_error) return std::unexpected(ModelError::network(url, std::move(*response->body_error)));
  // Texts of the store (object names, version texts, bodies) and the URLs
  // and paths made from them are logged with their control characters
  // escaped, here and in every DEBUG line below.
  if (platform::log::enabled(platform::log::Level::Debug, kLogTarget)) {
    // The body is converted and escaped only when DEBUG is enabled for the target.
    platform::log::emit(platform::log::Level::Debug, kLogTarget,
                        fmt::format("Response body from {}: {}", escape_controls(request_url),
                                    escape_controls(utf8_lossy(response->body.view()))));
  }
  // An empty body fails as Empty, named after the URL's last segment, before the JSON reader sees
  // it.
  if (response->body.empty()) return std::unexpected(ModelError::empty(last_segment(url), url));
  auto latest = read_latest(response->body.view());
  if (!latest) return std::unexpected(ModelError::deserialize(url, std::move(latest.error())));
  return std::move(*latest);
}

ModelResult<void> download_file(HttpClient& client, const std::string& url, const fs::path& path) {
  platform::log::debug(kLogTarget, "Downloading {} to {}", escape_controls(url), escape_controls(display(path)));
  // Model bodies use the larger limit from model_body_limit and are held whole in memory before
  // anything is written.
  auto response = client.get(url, model_body_limit());
  if (!response) return std::unexpected(ModelError::network(url, std::move(response.error())));
  if (!response->success()) return std::unexpected(ModelError::http(url, response->status));
  if (response->body_error) return std::unexpected(ModelError::network(url, std::move(*response->body_error)));
  // An empty body fails before any file is created.
  if (response->body.empty()) return std::unexpected(ModelError::empty(last_segment(url), url));
  if (auto written = write_bytes(path, response->body.view()); !written) {
    return std::unexpected(ModelError::io(path, std::move(written.error())));
  }
  return {};
}

ModelResult<fs::path> fetch_model(HttpClient& client, const std::string& url, const fs::path& local) {
  struct stat st;
  // Any existing entry at the path, whatever its size or content, is returned without a request; a
  // stat failure of any kind falls through to the download.
  if (::stat(local.c_str(), &st) == 0) {
    platform::log::debug(kLogTarget, "Model already exists at {}, skipping fetch.", escape_controls(display(local)));
    return local;
  }
  const fs::path parent = local.parent_path();
  // The component's directories are created only when a download is needed.
  if (auto made = create_dir_all(parent); !made) return std::unexpected(ModelError::io(parent, std::move(made.error())));
  if (auto downloaded = download_file(client, url, local); !downloaded) return std::unexpected(downloaded.error());
  return local;
}

// The downloader of one model's components for the length of one
// resolution.
class ModelFetcher {
 public:
  // cache_dir_, detector_ and model_ refer to the caller's arguments, so a fetcher must not
  // outlive the fetch call that made it; base_url_ is the download base ending in "/".
  ModelFetcher(HttpClient& client, std::string base_url, const fs::path& cache_dir, std::string_view detector,
               std::string_view model)
      : client_(client), base_url_(std::move(base_url)), cache_dir_(cache_dir), detector_(detector), model_(model) {}

  ModelResult<fs::path> fetch(const Version& version, std::string_view what,
                              const std::vector<std::string_view>& parts) {
    const std::string& text = version.text;
    // The version comes from the store's latest.json, so it is checked as a single segment before
    // it becomes a directory; `what` names it in the error.
    if (!is_safe_path_segment(text)) return std::unexpected(refused_segment(cache_dir_, what, text));
    auto [local, remote] = build_model_paths(cache_dir_, detector_, model_, parts, text);
    // Only the remote name is percent-encoded; the local path keeps the raw texts.
    return fetch_model(client_, base_url_ + percent_encode_path(remote), local);
  }

  ModelResult<fs::path> svm(const Version& v) { return fetch(v, "svm version", {"svm", "model.bin"}); }

  ModelResult<fs::path> forest(const Version& v) {
    return fetch(v, "multi_label_forest version", {"multi-label-forest", "model.bin"});
  }

  ModelResult<Vec2TextModels> vec2text(const Version& v) {
    // Both vec2text files share one version; the hypothesizer is fetched first, and if the
    // corrector then fails, the hypothesizer file stays in the cache.
    auto hypothesizer = fetch(v, "vec2text version", {"vec2text", "hypothesizer", "model.safetensors"});
    if (!hypothesizer) return std::unexpected(hypothesizer.error());
    auto corrector = fetch(v, "vec2text version", {"vec2text", "corrector", "model.safetensors"});
    if (!corrector) return std::unexpected(corrector.error());
    return Vec2TextModels{std::move(*hypothesizer), std::move(*corrector)};
  }

 private:
  HttpClient& client_;
  std::string base_url_;
  const fs::path& cache_dir_;
  std::string_view detector_;
  std::string_view model_;
};

// Only the cancellation callback is set; every other option keeps its default.
HttpClientOptions client_options(const Cancelled& cancelled) {
  HttpClientOptions options;
  options.cancelled = cancelled;
  return options;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

ModelResult<CachedModels> fetch(std::string_view detector, std::string_view model, const fs::path& cache_dir,
                                Provided provided, const Cancelled& cancelled) {
  // With all three components provided, the result has no field set.
  if (provided.svm && provided.multi_label_forest && provided.vec2text) return CachedModels{};
  // The model name becomes a directory of the cache; refuse anything that
  // is not one plain segment before a request names it.
  if (!is_safe_path_segment(model)) return std::unexpected(refused_segment(cache_dir, "model name", model));

  HttpClient client(client_options(cancelled));
  // The trailing "/" keeps the listing from also matching models whose names start with this one,
  // such as "demo2" for "demo".
  const std::string prefix = fmt::format("{}/{}/{}/", kTopPrefix, detector, model);
  const std::string listing_url = fmt::format("{}?prefix={}", listing_endpoint(), percent_encode_path(prefix));
  auto listing = get_listing<ListResponse>(client, listing_url, read_list_response);
  if (!listing) return std::unexpected(listing.error());

  // The cache directory is created only after the listing succeeds, so a failed listing leaves the
  // file system untouched.
  if (auto made = create_dir_all(cache_dir); !made) {
    return std::unexpected(ModelError::io(cache_dir, std::move(made.error())));
  }

  const Object* pointer = nullptr;
  // The first object in listing order whose name ends with "latest.json" is taken, at any depth
  // under the model's prefix.
  for (const Object& object : listing->items) {
    if (ends_with(object.name, "latest.json")) {
      pointer = &object;
      break;
    }
  }
  if (pointer == nullptr) return std::unexpected(ModelError::missing(fmt::format("no latest.json for {}", model)));

  const std::string base = download_base();
  const std::string pointer_url = base + percent_encode_path(pointer->name);
  auto latest = fetch_and_parse_latest(client, pointer_url);
  if (!latest) return std::unexpected(latest.error());
  platform::log::debug(kLogTarget, "Fetched latest.json from '{}': {}", escape_controls(pointer_url),
                       debug_form(*latest));

  // Components are fetched in the order svm, forest, vec2text; the first failure returns, and
  // files already downloaded for earlier components stay in the cache.
  ModelFetcher fetcher(client, base, cache_dir, detector, model);
  CachedModels cached;
  if (!provided.svm) {
    auto path = fetcher.svm(latest->svm);
    if (!path) return std::unexpected(path.error());
    cached.svm = std::move(*path);
  }
  if (!provided.multi_label_forest) {
    auto path = fetcher.forest(latest->multi_label_forest);
    if (!path) return std::unexpected(path.error());
    cached.multi_label_forest = std::move(*path);
  }
  // vec2text is fetched only when latest.json names a version for it; otherwise its field stays
  // absent even when it was not provided.
  if (!provided.vec2text && latest->vec2text) {
    auto models = fetcher.vec2text(*latest->vec2text);
    if (!models) return std::unexpected(models.error());
    cached.vec2text = std::move(*models);
  }
  return cached;
}

ModelResult<std::vector<std::string>> list(std::string_view detector, const Cancelled& cancelled) {
  HttpClient client(client_options(cancelled));
  const std::string family = fmt::format("{}/{}/", kTopPrefix, detector);
  // The delimiter makes the store answer with the one-level "directories" under the family instead
  // of objects.
  const std::string url = fmt::format("{}?prefix={}&delimiter=/", listing_endpoint(), percent_encode_path(family));
  auto listing = get_listing<DelimitedListResponse>(client, url, read_delimited_list_response);
  if (!listing) return std::unexpected(listing.error());

  std::vector<std::string> names;
  for (const std::string& prefix : listing->prefixes) {
    // A prefix is kept only if it lies strictly under the family and ends in "/":
    // "pii-detection-models/d/demo/" gives "demo".
    if (prefix.size() > family.size() && prefix.starts_with(family) && prefix.back() == '/') {
      names.push_back(prefix.substr(family.size(), prefix.size() - family.size() - 1));
    }
  }
  // An empty result, including a listing with no prefixes, is a Missing error whose text asks for
  // locally trained weights.
  if (names.empty()) return std::unexpected(ModelError::missing(std::string(kNoModelsText)));
  return names;
}

}  // namespace quorvane_marrowgate_core::remote_models
