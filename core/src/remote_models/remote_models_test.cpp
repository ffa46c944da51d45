// The store client against a stand-in store on 127.0.0.1 (testdata/).
#include "core/src/remote_models.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/src/remote_models/http_client.hpp"
#include "core/src/remote_models/testdata/store_fixture.hpp"
#include "core/src/remote_models/text_forms.hpp"
#include "platform/log/log.hpp"

namespace rm = quorvane_marrowgate_core::remote_models;
namespace fs = std::filesystem;
using platform::log::Level;
using store_test::Answer;
using store_test::family_key;
using store_test::listing_body;
using store_test::listing_key;
using store_test::object_key;
using store_test::prefixes_body;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Family name that appears in every store key and cache path in these tests.
constexpr const char* kFamily = "pii-detector-v1";

// Builds the store name of one component file, with the version after the component. For example,
// ("demo", "svm", "3") gives ".../demo/svm/3/model.bin"; vec2text passes a longer rest.
std::string model_object(const std::string& model, const std::string& component, const std::string& version,
                         const std::string& rest = "model.bin") {
  return "pii-detection-models/pii-detector-v1/" + model + "/" + component + "/" + version + "/" + rest;
}

// Whether `s` is `prefix` followed by "?t=" and a decimal number.
bool is_busted(const std::string& s, const std::string& prefix) {
  if (!s.starts_with(prefix + "?t=")) return false;
  // The digits start after the prefix plus the three characters of "?t=". For example, "/x?t=123"
  // with prefix "/x" yields "123".
  const std::string digits = s.substr(prefix.size() + 3);
  // An empty remainder is rejected, so a bare "?t=" does not count as busted.
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
}

// The pointer object whose JSON names the version of each component.
std::string pointer_object(const std::string& model) {
  return "pii-detection-models/pii-detector-v1/" + model + "/latest.json";
}

// A client test with its own store and cache, and the proxy variables of
// the machine cleared.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear_proxies();
    ASSERT_TRUE(server_.ok()) << "the stand-in store did not start";
    env_.set(std::string(rm::kStoreUrlEnv), server_.url());
    cache_ = temp_.path() / "home" / ".quor" / "marrowgate";
  }

  // A store that publishes `model` with the given versions and bodies.
  std::map<std::string, Answer> published(const std::string& model, const std::string& svm_version,
                                          const std::string& forest_version) {
    // The listing names both model files and the pointer. The pointer maps svm and
    // multi_label_forest to their versions. Each body embeds its version, for example
    // "svm-bytes-3", so a test can tell which version landed.
    std::map<std::string, Answer> routes;
    routes[listing_key(kFamily, model)] = {200, listing_body({model_object(model, "svm", svm_version),
                                                              model_object(model, "multi-label-forest", forest_version),
                                                              pointer_object(model)})};
    routes[object_key(pointer_object(model))] = {
        200, "{\"svm\":\"" + svm_version + "\",\"multi_label_forest\":\"" + forest_version + "\"}"};
    routes[object_key(model_object(model, "svm", svm_version))] = {200, "svm-bytes-" + svm_version};
    routes[object_key(model_object(model, "multi-label-forest", forest_version))] = {200,
                                                                                    "forest-bytes-" + forest_version};
    return routes;
  }

  // The server's request log is cumulative across fetch calls, so this counts every model.bin
  // request of the test so far. Vec2text files, which end in model.safetensors, are not counted.
  std::vector<std::string> downloads() const {
    std::vector<std::string> out;
    for (const std::string& p : server_.request_paths()) {
      if (p.ends_with("/model.bin")) out.push_back(p);
    }
    return out;
  }

  store_test::ScopedEnv env_;
  store_test::TempDir temp_;
  store_test::StoreServer server_;
  fs::path cache_;
};

// ---------------------------------------------------------------------------
// Errors and text forms

TEST(StatusText, StandardPhraseOrUnknown) {
  // 404, 200 and 503 are in the table; 599 and 299 are not, and they get the placeholder.
  EXPECT_EQ(rm::status_text(404), "404 Not Found");
  EXPECT_EQ(rm::status_text(200), "200 OK");
  EXPECT_EQ(rm::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(rm::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(rm::status_text(299), "299 <unknown status code>");
}

// Each case checks four things: the message, whether a cause exists, the debug form, and that
// to_error keeps the message with exactly one cause when a lower error exists.
TEST(ModelErrorForms, MessagesCausesAndDebugForms) {
  const platform::Error client("connection refused");
  const platform::Error json("missing field `items` at line 1 column 2");
  // ENOENT supplies the "No such file or directory (os error 2)" text and the Os debug form
  // expected in the IO case.
  const platform::Error io = platform::Error::from_errno(ENOENT);
  struct Case {
    rm::ModelError error;
    std::string message;
    bool has_cause;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {rm::ModelError::network("http://h/a", client), "network request failed for http://h/a: connection refused",
       true, "Network(\"http://h/a\", Error { message: \"connection refused\" })"},
      {rm::ModelError::http("http://h/a", 404), "HTTP 404 Not Found returned for http://h/a", false,
       "Http(\"http://h/a\", 404)"},
      {rm::ModelError::parse("http://h/a", client), "failed to parse JSON from http://h/a: connection refused", true,
       "Parse(\"http://h/a\", Error { message: \"connection refused\" })"},
      {rm::ModelError::deserialize("http://h/l", json),
       "invalid JSON structure in http://h/l: missing field `items` at line 1 column 2", true,
       "Deserialize(\"http://h/l\", Error { message: \"missing field `items` at line 1 column 2\" })"},
      {rm::ModelError::missing("no latest.json for m"), "missing expected object: no latest.json for m", false,
       "Missing(\"no latest.json for m\")"},
      {rm::ModelError::io("/c/a\"b", io), "IO error on path \"/c/a\\\"b\": No such file or directory (os error 2)",
       true, "IO(\"/c/a\\\"b\", Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {rm::ModelError::empty("latest.json", "http://h/latest.json"), "latest.json was empty at http://h/latest.json",
       false, "Empty(\"latest.json\", \"http://h/latest.json\")"},
  };
  // For every kind, the platform::Error made by to_error must show the same message as the
  // ModelError itself.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.cause() != nullptr, c.has_cause) << c.message;
    EXPECT_EQ(c.error.debug(), c.debug);
    const platform::Error as_error = c.error.to_error();
    EXPECT_EQ(as_error.message(), c.message);
    EXPECT_EQ(as_error.cause_count(), c.has_cause ? 1u : 0u);
  }
  // The multi-line form keeps a trailing comma after the last field too.
  EXPECT_EQ(rm::ModelError::http("http://h/a", 404).debug_alternate(), "Http(\n    \"http://h/a\",\n    404,\n)");
  EXPECT_EQ(rm::ModelError::network("u", client).cause()->message(), "connection refused");
}

// The client error already has its own cause. The report must list both, showing the chain is kept
// whole under the ModelError's message.
TEST(ModelErrorForms, ParseChainReachesTheJsonError) {
  const platform::Error client("error decoding response body", platform::Error("expected value at line 1 column 1"));
  const platform::Error e = rm::ModelError::parse("http://h/o", client).to_error();
  EXPECT_EQ(platform::render_top_level_report(e),
            "Error: failed to parse JSON from http://h/o: error decoding response body\n\nCaused by:\n"
            "    0: error decoding response body\n    1: expected value at line 1 column 1\n");
}

TEST(TextForms, QuotedEscapedAndLossy) {
  // Quotes and backslashes are escaped inside the quotes.
  EXPECT_EQ(rm::quote_debug("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(rm::quote_debug(std::string_view("t\tn\nr\r\0x\x1b", 9)), "\"t\\tn\\nr\\r\\0x\\u{1b}\"");
  // Valid UTF-8 passes through unchanged.
  EXPECT_EQ(rm::quote_debug("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  // Invalid bytes, including a truncated sequence, are written as \xHH, one escape per byte.
  EXPECT_EQ(rm::quote_debug("a\xFF" "b\xE2\x82"), "\"a\\xFFb\\xE2\\x82\"");
  // For the terminal: the same escapes, without quotes.
  EXPECT_EQ(rm::escape_controls(std::string_view("\x1b[2J\nfake\0\t\r\x7f", 13)), "\\u{1b}[2J\\nfake\\0\\t\\r\\u{7f}");
  // Unlike quote_debug, quotes and backslashes are left as they are.
  EXPECT_EQ(rm::escape_controls("a\"b\\c caf\xC3\xA9"), "a\"b\\c caf\xC3\xA9");
  // The two-byte UTF-8 form of U+009B is a control character and is escaped; a stray 0xFF byte
  // becomes \xFF.
  EXPECT_EQ(rm::escape_controls("\xC2\x9B" "1m\xFF"), "\\u{9b}1m\\xFF");
  // A lone invalid byte and a truncated two-byte prefix each become one U+FFFD.
  EXPECT_EQ(rm::utf8_lossy("a\xFF" "b\xE2\x82" "c"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
  EXPECT_EQ(rm::utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  // An encoded surrogate is not valid UTF-8, and the expected output replaces each of its three
  // bytes separately.
  EXPECT_EQ(rm::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(DebugForms, DocumentsAndResolvedFiles) {
  // The version text is quoted, so the embedded quote is escaped.
  EXPECT_EQ(rm::debug_form(rm::Version{"v\"1"}), "Version(\"v\\\"1\")");
  EXPECT_EQ(rm::debug_form(rm::Latest{{"3"}, {"2"}, std::nullopt}),
            "Latest { svm: Version(\"3\"), multi_label_forest: Version(\"2\"), vec2text: None }");
  EXPECT_EQ(rm::debug_form(rm::Latest{{"3"}, {"2"}, rm::Version{"1"}}),
            "Latest { svm: Version(\"3\"), multi_label_forest: Version(\"2\"), vec2text: Some(Version(\"1\")) }");
  EXPECT_EQ(rm::debug_form(rm::CachedModels{}), "CachedModels { svm: None, multi_label_forest: None, vec2text: None }");
  // Paths are printed quoted; an absent component shows as None.
  EXPECT_EQ(rm::debug_form(rm::CachedModels{fs::path("/c/s"), std::nullopt, rm::Vec2TextModels{"/h", "/c"}}),
            "CachedModels { svm: Some(\"/c/s\"), multi_label_forest: None, vec2text: Some(Vec2TextModels { "
            "hypothesizer: \"/h\", corrector: \"/c\" }) }");
}

// ---------------------------------------------------------------------------
// Paths, URLs and settings

TEST(Paths, BuildModelPathsAndCacheBust) {
  // The version is inserted after the first component segment, and the rest follows. For example,
  // {"vec2text", "hypothesizer", "model.safetensors"} with version 7 gives
  // .../vec2text/7/hypothesizer/model.safetensors. The remote name uses the same order under
  // pii-detection-models.
  auto [local, remote] = rm::build_model_paths("/cache", "pii-detector-v1", "demo",
                                               {"vec2text", "hypothesizer", "model.safetensors"}, "7");
  EXPECT_EQ(local, fs::path("/cache/pii-detector-v1/demo/vec2text/7/hypothesizer/model.safetensors"));
  EXPECT_EQ(remote, "pii-detection-models/pii-detector-v1/demo/vec2text/7/hypothesizer/model.safetensors");
  auto [svm_local, svm_remote] = rm::build_model_paths("/cache", "pii-detector-v1", "demo", {"svm", "model.bin"}, "3");
  EXPECT_EQ(svm_local, fs::path("/cache/pii-detector-v1/demo/svm/3/model.bin"));
  EXPECT_EQ(svm_remote, "pii-detection-models/pii-detector-v1/demo/svm/3/model.bin");

  // The cache-bust value must be a millisecond timestamp taken no earlier than this one and within
  // the following 60 seconds.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string busted = rm::add_cache_bust("http://h/x/latest.json");
  ASSERT_THAT(busted, StartsWith("http://h/x/latest.json?t="));
  const long long millis = std::stoll(busted.substr(busted.find("?t=") + 3));
  EXPECT_GE(millis, before);
  EXPECT_LT(millis, before + 60'000);
}

TEST(Paths, SafeSegments) {
  // Empty, ".", "..", anything containing "/" or "\" and an embedded NUL must all be refused.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("/"), std::string_view("a\\b"),
                               std::string_view("a\0b", 3), std::string_view("../x")}) {
    EXPECT_FALSE(rm::is_safe_path_segment(bad)) << rm::quote_debug(bad);
  }
  // Only "." and ".." themselves are refused; "..." and a leading dot are accepted, and so are
  // spaces.
  for (std::string_view good : {"demo", "v1.2", "...", ".hidden", "a b", "model-7_x"}) {
    EXPECT_TRUE(rm::is_safe_path_segment(good)) << good;
  }
}

TEST(Paths, PercentEncodingOfNamesInUrls) {
  // Unreserved ASCII and the "/" separator stay as they are. Every other printable byte, "%"
  // included, becomes uppercase %XX, and so do non-ASCII bytes such as C3 A9 or a stray FF.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"demo", "demo"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"v#1", "v%231"},
      {"f?x", "f%3Fx"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"+&=;:@,'\"", "%2B%26%3D%3B%3A%40%2C%27%22"},
      {"pii-detection-models/a b/latest.json", "pii-detection-models/a%20b/latest.json"},
      {"caf\xC3\xA9 \xC2\xA0", "caf%C3%A9%20%C2%A0"},
      {"\xFF", "%FF"},
      // Control characters stay, for the client to refuse the URL.
      {std::string_view("a\0b\x1b[\x7f", 6), std::string_view("a\0b\x1b%5B\x7f", 8)},
      {"x\xC2\x9B y", "x\xC2\x9B%20y"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(rm::percent_encode_path(text), encoded) << rm::quote_debug(text);
}

TEST(Settings, StoreUrlFromEnvironmentOrDefault) {
  store_test::ScopedEnv env;
  // An unset variable and an empty one both fall back to the default store URL.
  env.unset(std::string(rm::kStoreUrlEnv));
  EXPECT_EQ(rm::store_base_url(), rm::default_store_url());
  EXPECT_THAT(std::string(rm::default_store_url()), StartsWith("https://"));
  env.set(std::string(rm::kStoreUrlEnv), "");
  EXPECT_EQ(rm::store_base_url(), rm::default_store_url());
  // The trailing slash of the base does not produce a double slash in either derived endpoint.
  env.set(std::string(rm::kStoreUrlEnv), "http://127.0.0.1:9/");
  EXPECT_EQ(rm::listing_endpoint(), "http://127.0.0.1:9/storage/v1/b/marrowgate/o");
  EXPECT_EQ(rm::download_base(), "http://127.0.0.1:9/marrowgate/");
}

// ---------------------------------------------------------------------------
// fetch

TEST_F(StoreTest, AllProvidedMakesNoRequestAndNoDirectory) {
  // The flag triple reads as svm, forest and vec2text already provided. With all three true, fetch
  // returns an empty CachedModels before any request is made or any directory is created.
  auto got = rm::fetch(kFamily, "demo", cache_, {true, true, true});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, rm::CachedModels{});
  EXPECT_TRUE(server_.request_paths().empty());
  EXPECT_FALSE(fs::exists(temp_.path() / "home"));
}

TEST_F(StoreTest, UnsafeModelNamesAreRefusedBeforeAnythingIsTouched) {
  // The routes answer for model "x", so a request would succeed if one were sent; the test proves
  // that none is.
  server_.set_routes(published("x", "1", "1"));
  for (std::string_view name : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                std::string_view("../../etc"), std::string_view("a/b"), std::string_view("a\\b"),
                                std::string_view("a\0b", 3)}) {
    // Each refusal is an IO error on cache_ whose cause has kind InvalidInput, and the message
    // names the quoted model name.
    auto got = rm::fetch(kFamily, name, cache_, {false, false, true});
    ASSERT_FALSE(got.has_value()) << rm::quote_debug(name);
    EXPECT_EQ(got.error().kind(), rm::ModelError::Kind::IO);
    EXPECT_EQ(got.error().path(), cache_);
    EXPECT_THAT(got.error().message(), HasSubstr("refusing model name " + rm::quote_debug(name)));
    EXPECT_EQ(got.error().cause()->io_kind(), platform::IoKind::InvalidInput);
  }
  EXPECT_TRUE(server_.request_paths().empty());
  EXPECT_FALSE(fs::exists(temp_.path() / "home"));
}

// A clean first fetch makes four requests in order: listing, cache-busted pointer, svm file,
// forest file. It also writes four debug lines.
TEST_F(StoreTest, FullResolutionThenReuseFromTheCache) {
  server_.set_routes(published("demo", "3", "2"));
  platform::log::ScopedCapture capture;
  auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const fs::path svm = cache_ / "pii-detector-v1/demo/svm/3/model.bin";
  const fs::path forest = cache_ / "pii-detector-v1/demo/multi-label-forest/2/model.bin";
  EXPECT_EQ(*got, (rm::CachedModels{svm, forest, std::nullopt}));
  EXPECT_EQ(store_test::read_file(svm), "svm-bytes-3");
  EXPECT_EQ(store_test::read_file(forest), "forest-bytes-2");
  // Only the two model files remain in their directories: no temporary
  // files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(svm.parent_path()), fs::directory_iterator()), 1);

  const std::vector<std::string> paths = server_.request_paths();
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], listing_key(kFamily, "demo"));
  EXPECT_TRUE(is_busted(paths[1], "/marrowgate/" + pointer_object("demo"))) << paths[1];
  EXPECT_EQ(paths[2], object_key(model_object("demo", "svm", "3")));
  EXPECT_EQ(paths[3], object_key(model_object("demo", "multi-label-forest", "2")));

  const std::string pointer_url = server_.url() + "/marrowgate/" + pointer_object("demo");
  const std::vector<std::string> lines = capture.messages(Level::Debug);
  ASSERT_EQ(lines.size(), 4u);
  const std::string body = "{\"svm\":\"3\",\"multi_label_forest\":\"2\"}";
  // The first line reads "Response body from <pointer URL>?t=<ms>: <body>". Cutting the body and
  // its two-character ": " separator leaves the busted URL to check.
  ASSERT_TRUE(lines[0].ends_with(": " + body)) << lines[0];
  EXPECT_TRUE(is_busted(lines[0].substr(0, lines[0].size() - body.size() - 2), "Response body from " + pointer_url))
      << lines[0];
  EXPECT_EQ(lines[1], "Fetched latest.json from '" + pointer_url +
                          "': Latest { svm: Version(\"3\"), multi_label_forest: Version(\"2\"), vec2text: None }");
  EXPECT_EQ(lines[2], "Downloading " + server_.url() + "/marrowgate/" + model_object("demo", "svm", "3") + " to " +
                          svm.string());
  // Every captured event must carry the module's log target, not only the debug lines.
  for (const auto& event : capture.events()) EXPECT_EQ(event.target, "quorvane_marrowgate_core::remote_models");

  // Second run: the listing and the pointer are read again, nothing is
  // downloaded.
  capture.clear();
  // On the second run the listing and pointer are fetched again, giving six requests in all. The
  // model files are found on disk, so the download count stays at two.
  auto again = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *got);
  EXPECT_EQ(server_.request_paths().size(), 6u);
  EXPECT_EQ(downloads().size(), 2u);
  const std::vector<std::string> reuse = capture.messages(Level::Debug);
  ASSERT_EQ(reuse.size(), 4u);
  EXPECT_EQ(reuse[2], "Model already exists at " + svm.string() + ", skipping fetch.");
  EXPECT_EQ(reuse[3], "Model already exists at " + forest.string() + ", skipping fetch.");
}

TEST_F(StoreTest, NamesAndVersionsAreEncodedInUrlsAndKeptInTheCache) {
  // Placed as they are, "#" would end the path, "?" start a query and a
  // space make a URL that the client refuses.
  const std::string model = "my model#1?x";
  // The encoded directory: the space becomes %20, "#" becomes %23 and "?" becomes %3F.
  const std::string dir = "pii-detection-models/pii-detector-v1/my%20model%231%3Fx/";
  const std::string listing = "/storage/v1/b/marrowgate/o?prefix=" + dir;
  const std::string pointer = "/marrowgate/" + dir + "latest.json";
  const std::string svm = "/marrowgate/" + dir + "svm/v%231/model.bin";
  const std::string forest = "/marrowgate/" + dir + "multi-label-forest/f%3Fx%202/model.bin";
  // Version texts with "#", "?" and a space are percent-encoded in the file URLs as well.
  server_.set_routes({{listing, {200, listing_body({pointer_object(model)})}},
                      {pointer, {200, R"({"svm":"v#1","multi_label_forest":"f?x 2"})"}},
                      {svm, {200, "svm-bytes"}},
                      {forest, {200, "forest-bytes"}}});
  platform::log::ScopedCapture capture;
  auto got = rm::fetch(kFamily, model, cache_, {false, false, true});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // On disk, names and versions keep their raw characters; only URLs are encoded.
  const fs::path svm_file = cache_ / "pii-detector-v1" / model / "svm" / "v#1" / "model.bin";
  const fs::path forest_file = cache_ / "pii-detector-v1" / model / "multi-label-forest" / "f?x 2" / "model.bin";
  EXPECT_EQ(*got, (rm::CachedModels{svm_file, forest_file, std::nullopt}));
  EXPECT_EQ(store_test::read_file(svm_file), "svm-bytes");
  EXPECT_EQ(store_test::read_file(forest_file), "forest-bytes");
  const std::vector<std::string> paths = server_.request_paths();
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], listing);
  EXPECT_TRUE(is_busted(paths[1], pointer)) << paths[1];
  EXPECT_EQ(paths[2], svm);
  EXPECT_EQ(paths[3], forest);
  // The log lines name the URLs as they were asked for.
  const std::vector<std::string> lines = capture.messages(Level::Debug);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[1], StartsWith("Fetched latest.json from '" + server_.url() + pointer + "': "));
  EXPECT_THAT(lines[2], StartsWith("Downloading " + server_.url() + svm + " to "));

  // Cached: the next resolution asks only for the listing and the pointer.
  ASSERT_TRUE(rm::fetch(kFamily, model, cache_, {false, false, true}).has_value());
  EXPECT_EQ(server_.request_paths().size(), 6u);

  // An error names the encoded URL too.
  server_.set_routes({{listing, {200, listing_body({pointer_object(model)})}},
                      {pointer, {200, R"({"svm":"v#2","multi_label_forest":"f?x 2"})"}}});
  // Version v#2 has no route, so the 404 message must show its URL in encoded form.
  got = rm::fetch(kFamily, model, cache_, {false, false, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "HTTP 404 Not Found returned for " + server_.url() + "/marrowgate/" + dir + "svm/v%232/model.bin");
}

TEST_F(StoreTest, ListedNamesAreEncodedInThePointerUrl) {
  // A listed name may hold anything; "%" itself is a byte to encode.
  auto routes = published("demo", "3", "2");
  // The listed pointer name holds a space, a literal "%20" and "#". The route below expects "%" to
  // become %25, proving that listed names are encoded byte for byte and never decoded. The name
  // still ends in latest.json, so it is taken as the pointer.
  routes[listing_key(kFamily, "demo")] = {
      200, listing_body({"pii-detection-models/pii-detector-v1/demo/a b%20#latest.json"})};
  routes["/marrowgate/pii-detection-models/pii-detector-v1/demo/a%20b%2520%23latest.json"] =
      routes[object_key(pointer_object("demo"))];
  server_.set_routes(routes);
  auto got = rm::fetch(kFamily, "demo", cache_, {false, true, true});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(store_test::read_file(*got->svm), "svm-bytes-3");
}

// The new svm version is downloaded into its own directory and the old file stays. That gives
// three downloads: two in the first run and one in the second.
TEST_F(StoreTest, NewVersionLandsBesideTheOld) {
  server_.set_routes(published("demo", "3", "2"));
  ASSERT_TRUE(rm::fetch(kFamily, "demo", cache_, {false, false, true}).has_value());
  server_.set_routes(published("demo", "4", "2"));
  auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->svm, cache_ / "pii-detector-v1/demo/svm/4/model.bin");
  EXPECT_EQ(store_test::read_file(*got->svm), "svm-bytes-4");
  EXPECT_EQ(store_test::read_file(cache_ / "pii-detector-v1/demo/svm/3/model.bin"), "svm-bytes-3");
  EXPECT_EQ(downloads().size(), 3u);
}

// With svm provided, it stays None and is not downloaded. Only listing, pointer and the forest
// file are requested.
TEST_F(StoreTest, OnlyTheMissingComponentIsDownloaded) {
  server_.set_routes(published("demo", "3", "2"));
  auto got = rm::fetch(kFamily, "demo", cache_, {true, false, true});
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->svm.has_value());
  EXPECT_EQ(got->multi_label_forest, cache_ / "pii-detector-v1/demo/multi-label-forest/2/model.bin");
  EXPECT_THAT(downloads(), ElementsAre(object_key(model_object("demo", "multi-label-forest", "2"))));
  EXPECT_EQ(server_.request_paths().size(), 3u);
}

TEST_F(StoreTest, Vec2TextModelsAreFetchedWhenNamedAndNotProvided) {
  auto routes = published("demo", "3", "2");
  // The pointer is given as an array here; its third entry is the vec2text version, which leads to
  // both a hypothesizer and a corrector file.
  routes[object_key(pointer_object("demo"))] = {200, "[\"3\",\"2\",\"5\"]"};
  routes[object_key(model_object("demo", "vec2text", "5", "hypothesizer/model.safetensors"))] = {200, "h"};
  routes[object_key(model_object("demo", "vec2text", "5", "corrector/model.safetensors"))] = {200, "c"};
  server_.set_routes(routes);
  auto got = rm::fetch(kFamily, "demo", cache_, {true, true, false});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->vec2text.has_value());
  EXPECT_EQ(got->vec2text->hypothesizer, cache_ / "pii-detector-v1/demo/vec2text/5/hypothesizer/model.safetensors");
  EXPECT_EQ(store_test::read_file(got->vec2text->corrector), "c");
}

// The cache directory exists even though the pointer is missing. Read with the parse-failure test
// below, where it does not exist, this places cache creation after the listing is parsed and
// before the pointer is looked up.
TEST_F(StoreTest, ListingWithoutPointerIsMissingAfterTheCacheIsCreated) {
  auto routes = published("demo", "3", "2");
  routes[listing_key(kFamily, "demo")] = {200, listing_body({model_object("demo", "svm", "3")})};
  server_.set_routes(routes);
  auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().debug(), "Missing(\"no latest.json for demo\")");
  EXPECT_TRUE(fs::is_directory(cache_));
}

TEST_F(StoreTest, FirstNameEndingInLatestJsonIsThePointer) {
  auto routes = published("demo", "3", "2");
  // "old-latest.json" also ends in latest.json and is listed before the real pointer, so its
  // versions (1 and 1) are used.
  const std::string old = "pii-detection-models/pii-detector-v1/demo/old-latest.json";
  routes[listing_key(kFamily, "demo")] = {200, listing_body({model_object("demo", "svm", "3"), old,
                                                             pointer_object("demo")})};
  routes[object_key(old)] = {200, "{\"svm\":\"1\",\"multi_label_forest\":\"1\"}"};
  routes[object_key(model_object("demo", "svm", "1"))] = {200, "old-svm"};
  routes[object_key(model_object("demo", "multi-label-forest", "1"))] = {200, "old-forest"};
  server_.set_routes(routes);
  auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->svm, cache_ / "pii-detector-v1/demo/svm/1/model.bin");
}

TEST_F(StoreTest, AnythingAtTheCachePathIsReusedWithoutARequest) {
  server_.set_routes(published("demo", "3", "2"));
  // An empty file and even a directory at the model path both count as cached: only existence is
  // checked, and no download happens.
  store_test::write_file(cache_ / "pii-detector-v1/demo/svm/3/model.bin", "");
  fs::create_directories(cache_ / "pii-detector-v1/demo/multi-label-forest/2/model.bin");
  platform::log::ScopedCapture capture;
  auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(downloads().empty());
  EXPECT_THAT(capture.messages(Level::Debug).back(), StartsWith("Model already exists at "));
}

TEST_F(StoreTest, MissingModelFileIsHttp404WithItsUrl) {
  auto routes = published("demo", "3", "2");
  // Without a forest route, the forest download fails with a 404 that has no cause. The svm file
  // fetched earlier is left in place.
  routes.erase(object_key(model_object("demo", "multi-label-forest", "2")));
  server_.set_routes(routes);
  auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_FALSE(got.has_value());
  const std::string url = server_.url() + "/marrowgate/" + model_object("demo", "multi-label-forest", "2");
  EXPECT_EQ(got.error().message(), "HTTP 404 Not Found returned for " + url);
  EXPECT_EQ(got.error().cause(), nullptr);
  // The screening file downloaded before the failure stays.
  EXPECT_TRUE(fs::exists(cache_ / "pii-detector-v1/demo/svm/3/model.bin"));
  EXPECT_FALSE(fs::exists(cache_ / "pii-detector-v1/demo/multi-label-forest/2/model.bin"));
}

TEST_F(StoreTest, EmptyPointerDocument) {
  auto routes = published("demo", "3", "2");
  // An empty pointer body is reported as Empty with the plain pointer URL, without the cache-bust
  // suffix.
  routes[object_key(pointer_object("demo"))] = {200, ""};
  server_.set_routes(routes);
  auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "latest.json was empty at " + server_.url() + "/marrowgate/" + pointer_object("demo"));
}

TEST_F(StoreTest, InvalidPointerDocumentIsDeserialize) {
  auto routes = published("demo", "3", "2");
  // svm given as a number instead of a string fails deserialization with an "invalid type" cause.
  routes[object_key(pointer_object("demo"))] = {200, "{\"svm\":3,\"multi_label_forest\":\"2\"}"};
  server_.set_routes(routes);
  auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), rm::ModelError::Kind::Deserialize);
  EXPECT_THAT(got.error().message(), StartsWith("invalid JSON structure in " + server_.url() + "/marrowgate/" +
                                                pointer_object("demo") + ": invalid type: "));
}

TEST_F(StoreTest, MalformedListingIsParseWithTheJsonErrorBelow) {
  auto routes = published("demo", "3", "2");
  // The trailing comma makes the listing invalid JSON. The JSON error sits two levels down, below
  // the client error, and the cache is never created because the listing fails first.
  routes[listing_key(kFamily, "demo")] = {200, "{\"items\":[{\"name\":\"x\"},]}"};
  server_.set_routes(routes);
  auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), rm::ModelError::Kind::Parse);
  EXPECT_THAT(got.error().message(),
              StartsWith("failed to parse JSON from " + server_.url() + listing_key(kFamily, "demo") + ": "));
  ASSERT_NE(got.error().cause(), nullptr);
  ASSERT_NE(got.error().cause()->cause(), nullptr);
  EXPECT_THAT(got.error().cause()->cause()->message(), HasSubstr(" at line 1 column "));
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(StoreTest, ListingStatusOutsideSuccessIsHttp) {
  auto routes = published("demo", "3", "2");
  // Any non-success status on the listing ends as an Http error that names the listing URL.
  routes[listing_key(kFamily, "demo")] = {503, "busy"};
  server_.set_routes(routes);
  auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "HTTP 503 Service Unavailable returned for " + server_.url() + listing_key(kFamily, "demo"));
}

TEST_F(StoreTest, EmptyOrBrokenModelBodyLeavesNoFile) {
  auto routes = published("demo", "3", "2");
  // An empty model body is refused as Empty("model.bin", url). The version directory is created
  // but left empty.
  routes[object_key(model_object("demo", "svm", "3"))] = {200, ""};
  server_.set_routes(routes);
  auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().debug(), "Empty(\"model.bin\", \"" + server_.url() + "/marrowgate/" +
                                     model_object("demo", "svm", "3") + "\")");
  const fs::path dir = cache_ / "pii-detector-v1/demo/svm/3";
  EXPECT_TRUE(fs::is_empty(dir));

  // With the third answer field set, the body fails as a network error, and again no partial file
  // is left in the directory.
  routes[object_key(model_object("demo", "svm", "3"))] = {200, "partial", true};
  server_.set_routes(routes);
  got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), rm::ModelError::Kind::Network);
  EXPECT_THAT(got.error().message(), StartsWith("network request failed for " + server_.url() + "/marrowgate/"));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(StoreTest, UnsafeVersionIsRefusedAndNothingLandsOutsideTheCache) {
  auto routes = published("demo", "3", "2");
  // A version of ".." is refused as an IO error before any download, and no svm directory is
  // created.
  routes[object_key(pointer_object("demo"))] = {200, "{\"svm\":\"..\",\"multi_label_forest\":\"2\"}"};
  server_.set_routes(routes);
  auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), rm::ModelError::Kind::IO);
  EXPECT_THAT(got.error().message(), HasSubstr("refusing svm version \"..\""));
  EXPECT_TRUE(downloads().empty());
  EXPECT_FALSE(fs::exists(cache_ / "pii-detector-v1/demo/svm"));

  // A climbing forest version must not create anything outside the cache either.
  routes[object_key(pointer_object("demo"))] = {200, "{\"svm\":\"3\",\"multi_label_forest\":\"../../../../x\"}"};
  server_.set_routes(routes);
  got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), HasSubstr("refusing multi_label_forest version"));
  EXPECT_FALSE(fs::exists(temp_.path() / "x"));
  EXPECT_FALSE(fs::exists(cache_ / "pii-detector-v1/demo/multi-label-forest"));
}

TEST_F(StoreTest, CacheDirectoryThatCannotBeCreatedIsIo) {
  server_.set_routes(published("demo", "3", "2"));
  // A regular file where the home directory should be makes creating the cache fail. The IO error
  // carries the OS code.
  store_test::write_file(temp_.path() / "home", "a file where a directory should be");
  auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), rm::ModelError::Kind::IO);
  EXPECT_EQ(got.error().path(), cache_);
  EXPECT_THAT(got.error().message(), StartsWith("IO error on path " + rm::quote_path(cache_) + ": "));
  EXPECT_THAT(got.error().message(), HasSubstr("(os error "));
}

// ---------------------------------------------------------------------------
// A hostile or broken store

TEST_F(StoreTest, HostileAnswersEndAsTheNetworkErrorOfTheirRequest) {
  // Each case swaps the answer of one request, either the listing, the pointer or the svm file.
  // The failure must be a Network error naming exactly that request's URL, with a cause beginning
  // with the expected text.
  enum class Step { Listing, Pointer, Model };
  struct Case {
    const char* name;
    Step step;
    Answer answer;
    std::string cause;
  };
  // Announces a length one byte above the limit. For example, a 16 MiB limit is 16777216, so
  // 16777217 is announced, letting the client refuse from the header alone.
  const auto announced = [](std::uint64_t length) {
    return store_test::raw_answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n",
                                  "stall");
  };
  const std::vector<Case> cases = {
      {"listing announced beyond 16 MiB", Step::Listing, announced(rm::kMaxDocumentBody + 1),
       "body too large: 16777217 bytes announced, the limit is 16777216 bytes"},
      {"listing passing 16 MiB", Step::Listing, store_test::raw_answer("HTTP/1.1 200 OK\r\n\r\n[", "endless"),
       "body too large: more than the limit of 16777216 bytes"},
      {"pointer announced beyond 16 MiB", Step::Pointer, announced(rm::kMaxDocumentBody + 1),
       "body too large: 16777217 bytes announced, the limit is 16777216 bytes"},
      {"model announced beyond 4 GiB", Step::Model, announced(rm::kMaxModelBody + 1),
       "body too large: 4294967297 bytes announced, the limit is "},
      {"listing header without colon", Step::Listing,
       store_test::raw_answer("HTTP/1.1 200 OK\r\nbroken\r\nContent-Length: 2\r\n\r\n{}"), "Header without colon"},
      {"listing length not a number", Step::Listing,
       store_test::raw_answer("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n{}"), "Invalid Content-Length: value"},
      {"pointer header without colon", Step::Pointer,
       store_test::raw_answer("HTTP/1.1 200 OK\r\nbroken\r\nContent-Length: 2\r\n\r\n{}"), "Header without colon"},
      {"model length not a number", Step::Model,
       store_test::raw_answer("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nxy"), "Invalid Content-Length: value"},
  };
  const std::string model_name = model_object("demo", "svm", "3");
  // Each case starts from a clean published store, so only one route differs.
  for (const Case& c : cases) {
    auto routes = published("demo", "3", "2");
    std::string key;
    std::string url;
    switch (c.step) {
      case Step::Listing: key = listing_key(kFamily, "demo"); url = server_.url() + key; break;
      case Step::Pointer: key = object_key(pointer_object("demo")); url = server_.url() + key; break;
      case Step::Model: key = object_key(model_name); url = server_.url() + key; break;
    }
    routes[key] = c.answer;
    server_.set_routes(routes);
    auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), rm::ModelError::Kind::Network) << c.name;
    EXPECT_EQ(got.error().url(), url) << c.name;
    EXPECT_THAT(got.error().message(), StartsWith("network request failed for " + url + ": " + c.cause)) << c.name;
    ASSERT_NE(got.error().cause(), nullptr) << c.name;
    EXPECT_THAT(got.error().cause()->message(), StartsWith(c.cause)) << c.name;
    // In no case may a partial svm file appear in the cache.
    EXPECT_FALSE(fs::exists(cache_ / "pii-detector-v1/demo/svm/3/model.bin")) << c.name;
  }
}

TEST_F(StoreTest, ListedNamesAndVersionsWithControlCharactersAreRefusedBeforeTheirRequest) {
  // A NUL would cut the URL: the request would be for .../demo/evil.
  auto routes = published("demo", "3", "2");
  routes[listing_key(kFamily, "demo")] = {
      200, "{\"items\":[{\"name\":\"pii-detection-models/pii-detector-v1/demo/evil\\u0000latest.json\"}]}"};
  server_.set_routes(routes);
  auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_FALSE(got.has_value());
  // The error keeps the raw NUL in its URL; its debug form shows it as \0.
  const std::string evil = server_.url() + "/marrowgate/pii-detection-models/pii-detector-v1/demo/evil" +
                           std::string(1, '\0') + "latest.json";
  EXPECT_EQ(got.error().kind(), rm::ModelError::Kind::Network);
  EXPECT_EQ(got.error().url(), evil);
  EXPECT_EQ(got.error().cause()->message(), "URL holds a control character");
  EXPECT_THAT(got.error().debug(), HasSubstr("/demo/evil\\0latest.json\", Error { message: \"URL holds a control "
                                             "character\" })"));
  // Only the listing was requested: the pointer URL was refused before it was sent.
  EXPECT_THAT(server_.request_paths(), ElementsAre(listing_key(kFamily, "demo")));

  // A version with an escape sequence makes a model URL that holds it.
  routes = published("demo", "3", "2");
  // The ESC in the version reaches the model URL, which the client refuses the same way; nothing
  // is downloaded.
  routes[object_key(pointer_object("demo"))] = {200, "{\"svm\":\"3\\u001b[2J\",\"multi_label_forest\":\"2\"}"};
  server_.set_routes(routes);
  got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), rm::ModelError::Kind::Network);
  EXPECT_EQ(got.error().cause()->message(), "URL holds a control character");
  EXPECT_TRUE(downloads().empty());
}

// Texts of the store reach the DEBUG lines with their control characters
// escaped: a body, the version texts in the URLs and paths made of them.
TEST_F(StoreTest, StoreTextsInDebugLinesHaveTheirControlCharactersEscaped) {
  const std::string pointer_url = server_.url() + "/marrowgate/" + pointer_object("demo");
  // Fails on any C0 control byte, on DEL, and on the UTF-8 pair for U+009B; other C1 controls are
  // not looked for.
  const auto no_control_byte = [](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      for (char c : line) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return false;
      }
      if (line.find("\xC2\x9B") != std::string::npos) return false;
    }
    return true;
  };

  // A body that tries to set the window title and overwrite the line.
  auto routes = published("demo", "3", "2");
  // The body mixes a title-setting sequence, BEL, a carriage return and a C1 sequence around JSON.
  // Deserialization fails, so only the body line is logged, with every control escaped.
  routes[object_key(pointer_object("demo"))] = {200, "\x1b]0;pwned\x07\r{\"svm\":\"3\"}\xC2\x9B" "2J"};
  server_.set_routes(routes);
  platform::log::ScopedCapture capture;
  auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), rm::ModelError::Kind::Deserialize);
  std::vector<std::string> lines = capture.messages(Level::Debug);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(": \\u{1b}]0;pwned\\u{7}\\r{\"svm\":\"3\"}\\u{9b}2J")) << lines[0];
  EXPECT_TRUE(no_control_byte(lines));

  // A pretty-printed pointer whose version text holds an escape sequence:
  // the line breaks of the body, the version in the URL and in the path.
  routes = published("demo", "3", "2");
  routes[object_key(pointer_object("demo"))] = {200, "{\"svm\": \"3\\u001b[2J\",\n \"multi_label_forest\": \"2\"}\n"};
  server_.set_routes(routes);
  capture.clear();
  got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().cause()->message(), "URL holds a control character");
  lines = capture.messages(Level::Debug);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(": {\"svm\": \"3\\u001b[2J\",\\n \"multi_label_forest\": \"2\"}\\n")) << lines[0];
  EXPECT_EQ(lines[1], "Fetched latest.json from '" + pointer_url +
                          "': Latest { svm: Version(\"3\\u{1b}[2J\"), multi_label_forest: Version(\"2\"), vec2text: None }");
  // In the URL the version is percent-encoded but for its control
  // character, which the client refuses to send; both show it escaped.
  const std::string shown_version = "3\\u{1b}[2J";
  // In the URL "[" becomes %5B while ESC stays raw and is shown escaped. The cache path shows the
  // same escape.
  EXPECT_EQ(lines[2], "Downloading " + server_.url() + "/marrowgate/" + model_object("demo", "svm", "3\\u{1b}%5B2J") +
                          " to " + (cache_ / "pii-detector-v1/demo/svm" / shown_version / "model.bin").string());
  EXPECT_TRUE(no_control_byte(lines));

  // The same version already in the cache: its path is shown escaped.
  const fs::path cached = cache_ / "pii-detector-v1/demo/svm/3\x1b[2J/model.bin";
  fs::create_directories(cached.parent_path());
  store_test::write_file(cached, "cached");
  capture.clear();
  got = rm::fetch(kFamily, "demo", cache_, {false, false, true});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->svm, cached);
  lines = capture.messages(Level::Debug);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "Model already exists at " +
                          (cache_ / "pii-detector-v1/demo/svm" / shown_version / "model.bin").string() +
                          ", skipping fetch.");
  EXPECT_TRUE(no_control_byte(lines));
}

// Each original key redirects to /mirror: 307 for .bin files, 302 otherwise. The forest target is
// removed to test a redirect that leads nowhere.
TEST_F(StoreTest, RedirectsAreFollowedAndTheUrlsAskedForAreTheOnesShown) {
  // Every object of the store has moved below /mirror.
  std::map<std::string, Answer> routes;
  for (const auto& [key, answer] : published("demo", "3", "2")) {
    routes["/mirror" + key] = answer;
    routes[key] = store_test::redirect(key.ends_with(".bin") ? 307 : 302, "/mirror" + key);
  }
  routes.erase("/mirror" + object_key(model_object("demo", "multi-label-forest", "2")));
  server_.set_routes(routes);
  platform::log::ScopedCapture capture;
  // Only svm is fetched: three redirects plus three targets make six requests. The log still shows
  // the URLs that were asked for.
  auto got = rm::fetch(kFamily, "demo", cache_, {false, true, true});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(store_test::read_file(*got->svm), "svm-bytes-3");
  const std::vector<std::string> lines = capture.messages(Level::Debug);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], StartsWith("Fetched latest.json from '" + server_.url() + "/marrowgate/" +
                                   pointer_object("demo") + "': "));
  EXPECT_THAT(lines[2], StartsWith("Downloading " + server_.url() + "/marrowgate/" + model_object("demo", "svm", "3") +
                                   " to "));
  EXPECT_EQ(server_.request_paths().size(), 6u);

  // A redirect to nothing: the error names the URL asked for.
  got = rm::fetch(kFamily, "demo", cache_, {true, false, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "HTTP 404 Not Found returned for " + server_.url() + "/marrowgate/" +
                                       model_object("demo", "multi-label-forest", "2"));
}

TEST_F(StoreTest, CancellationEndsTheResolutionWithTheNetworkErrorOfTheStalledRequest) {
  auto routes = published("demo", "3", "2");
  const std::string svm_url = server_.url() + object_key(model_object("demo", "svm", "3"));
  // Announces 1000 bytes but sends only four before stalling, so the download hangs until
  // cancelled.
  routes[object_key(model_object("demo", "svm", "3"))] = store_test::raw_answer(
      "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome", "stall");
  server_.set_routes(routes);
  std::atomic<bool> pressed{false};
  std::thread press = store_test::press_when_asked(server_, object_key(model_object("demo", "svm", "3")),
                                                   [&pressed] { pressed = true; });
  // The helper thread sets the flag and the callback passed to fetch reports it. The result is a
  // network error for the stalled svm URL, no file in its directory, and one download request.
  auto got = rm::fetch(kFamily, "demo", cache_, {false, false, true}, [&pressed] { return pressed.load(); });
  press.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "network request failed for " + svm_url + ": request cancelled");
  EXPECT_TRUE(fs::is_empty(cache_ / "pii-detector-v1/demo/svm/3"));
  EXPECT_EQ(downloads().size(), 1u);
}

TEST(StoreUnreachable, ListingAndFetchAreNetworkErrors) {
  store_test::ScopedEnv env;
  env.clear_proxies();
  // Assumes nothing listens on the free port. The listing fails first, so the unreachable cache
  // path is never touched.
  const std::string base = "http://127.0.0.1:" + std::to_string(store_test::free_port());
  env.set(std::string(rm::kStoreUrlEnv), base);
  auto got = rm::fetch(kFamily, "demo", "/nonexistent-cache", {false, false, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), rm::ModelError::Kind::Network);
  EXPECT_THAT(got.error().message(), StartsWith("network request failed for " + base + listing_key(kFamily, "demo") +
                                                ": "));
  // list asks for the family key and fails the same way, with the URL in both message and debug
  // form.
  auto names = rm::list(kFamily);
  ASSERT_FALSE(names.has_value());
  EXPECT_THAT(names.error().message(),
              StartsWith("network request failed for " + base + family_key(kFamily) + ": "));
  EXPECT_THAT(names.error().debug(), StartsWith("Network(\"" + base + family_key(kFamily) + "\", Error { message: "));
}

// ---------------------------------------------------------------------------
// list

TEST_F(StoreTest, ListKeepsModelDirectoriesOfTheFamilyInOrder) {
  // Kept entries are direct child prefixes of the family that end in "/". Order and duplicates
  // stay, and "pii-detector-v1//" yields the empty name. The entry without a trailing slash, the
  // family itself and the other family are all dropped.
  server_.set_routes({{family_key(kFamily),
                       {200, prefixes_body({"pii-detection-models/pii-detector-v1/zeta/",
                                            "pii-detection-models/pii-detector-v1/abc",
                                            "pii-detection-models/other/abc/", "pii-detection-models/pii-detector-v1/",
                                            "pii-detection-models/pii-detector-v1//",
                                            "pii-detection-models/pii-detector-v1/abc/",
                                            "pii-detection-models/pii-detector-v1/zeta/"})}}});
  auto names = rm::list(kFamily);
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_THAT(*names, ElementsAre("zeta", "", "abc", "zeta"));
}

TEST_F(StoreTest, ListWithoutModels) {
  const std::string missing =
      "missing expected object: No prebuilt models found, train models with the `svm` and `forest` top level "
      "commands and provide them with `--svm-weights` and `--forest-weights`.";
  // A body without prefixes, or with none in the family, gives the same Missing error.
  for (const std::string& body : {std::string("{\"kind\":\"storage#objects\"}"),
                                  prefixes_body({"pii-detection-models/other/x/"})}) {
    server_.set_routes({{family_key(kFamily), {200, body}}});
    auto names = rm::list(kFamily);
    ASSERT_FALSE(names.has_value());
    EXPECT_EQ(names.error().message(), missing);
  }
  // A null prefixes field is a Parse error instead, with the JSON cause two levels down.
  server_.set_routes({{family_key(kFamily), {200, "{\"prefixes\":null}"}}});
  auto names = rm::list(kFamily);
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().kind(), rm::ModelError::Kind::Parse);
  EXPECT_THAT(names.error().cause()->cause()->message(), HasSubstr("a sequence"));
}

// ---------------------------------------------------------------------------
// Proxy and TLS

TEST_F(StoreTest, RequestsGoThroughTheProxyFromTheEnvironment) {
  store_test::TempDir proxy_dir;
  const int port = store_test::free_port();
  const fs::path conf = proxy_dir.path() / "tinyproxy.conf";
  store_test::write_file(conf, "Port " + std::to_string(port) +
                                   "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 4\n"
                                   "LogLevel Error\nLogFile \"" + (proxy_dir.path() / "log").string() +
                                   "\"\nPidFile \"" + (proxy_dir.path() / "pid").string() + "\"\n");
  store_test::Child proxy({"tinyproxy", "-d", "-c", conf.string()});
  bool up = false;
  // Polls for up to 300 × 10 ms, about three seconds, stopping early if the proxy process exits.
  // The test is skipped if the port never opens.
  for (int i = 0; i < 300 && proxy.running() && !up; ++i) {
    up = store_test::port_open(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!up) GTEST_SKIP() << "tinyproxy could not be started on 127.0.0.1:" << port;

  env_.set("http_proxy", "http://127.0.0.1:" + std::to_string(port));
  server_.set_routes(published("demo", "3", "2"));
  auto got = rm::fetch(kFamily, "demo", cache_, {true, false, true});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(store_test::read_file(*got->multi_label_forest), "forest-bytes-2");
  // tinyproxy marks what it forwards with a Via header.
  const std::string log = server_.request_log();
  // Three forwarded requests (listing, pointer and forest file) each carry the proxy's Via mark.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_THAT(line, HasSubstr("tinyproxy")) << line;

  // NO_PROXY takes the host off the proxy.
  env_.set("NO_PROXY", "127.0.0.1");
  ASSERT_TRUE(rm::fetch(kFamily, "demo", cache_, {true, false, true}).has_value());
  std::istringstream after(server_.request_log());
  std::vector<std::string> all;
  for (std::string line; std::getline(after, line);) all.push_back(line);
  // At least three earlier lines plus the new listing and pointer. The forest file is cached, so
  // the last request went direct.
  ASSERT_GE(all.size(), 5u);
  EXPECT_THAT(all.back(), ::testing::Not(HasSubstr("tinyproxy")));
}

TEST(Tls, PeersAreVerified) {
  store_test::ScopedEnv env;
  env.clear_proxies();
  store_test::TempDir ca;
  if (!store_test::make_test_ca(ca.path())) GTEST_SKIP() << "openssl could not make a test certificate authority";
  store_test::StoreServer server(std::make_pair((ca.path() / "server.pem").string(),
                                                (ca.path() / "server.key").string()));
  ASSERT_TRUE(server.ok());
  server.set_routes({{"/hello", {200, "hi"}}});
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/hello";

  // The system's roots do not know the test authority: refused.
  rm::HttpClient system_roots;
  // The default client uses only the system roots, so the handshake fails on the certificate and
  // the server never logs a request.
  auto refused = system_roots.get(url, rm::kMaxDocumentBody);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("certificate"));
  EXPECT_TRUE(server.request_paths().empty());

  // Trusting the test authority, the same exchange succeeds.
  rm::HttpClientOptions trust;
  // Adding the test authority's certificate as ca_file lets the same request succeed.
  trust.ca_file = (ca.path() / "ca.pem").string();
  rm::HttpClient trusting(trust);
  auto answer = trusting.get(url, rm::kMaxDocumentBody);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body.view(), "hi");
}

}  // namespace
