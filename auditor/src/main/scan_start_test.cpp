// The scan-start block against the stand-in store on 127.0.0.1, with the
// scan command replaced by a recorder.
#include "auditor/src/main/scan_start.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/src/remote_models/testdata/store_fixture.hpp"
#include "core/src/remote_models/text_forms.hpp"
#include "platform/log/log.hpp"

namespace qm = quorvane_marrowgate;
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

// The block's warning text with a "{}" where the model name goes, so tests can build the exact
// line they expect.
constexpr const char* kUnsupportedWarn =
    "Specified unsupported model name '{}', choose a supported model or provide your own weights with "
    "`--svm-weights` and `--forest-weights`.";

// Puts `model` in place of the first "{}": for "nope" the result reads "Specified unsupported
// model name 'nope', choose a supported model or provide your own weights with ...".
std::string unsupported_warn(const std::string& model) {
  std::string text = kUnsupportedWarn;
  return text.replace(text.find("{}"), 2, model);
}

// Name of a weight object in the store: ("demo", "svm", "3") gives
// "pii-detection-models/pii-detector-v1/demo/svm/3/model.bin". The tests expect the downloaded
// file at the same path under the cache, without the leading "pii-detection-models/".
std::string model_object(const std::string& model, const std::string& component, const std::string& version) {
  return "pii-detection-models/pii-detector-v1/" + model + "/" + component + "/" + version + "/model.bin";
}

// The per-model pointer object; the body that publish serves for it maps each component to the
// version directory it names.
std::string pointer_object(const std::string& model) {
  return "pii-detection-models/pii-detector-v1/" + model + "/latest.json";
}

// What the scan command was called with.
struct Call {
  qm::InputSource input;
  fs::path svm;
  fs::path forest;
  std::optional<fs::path> report;
  qm::scan::cli::TextInversionModels vec2text;
  // Left at 0 here; the recorder fills it from the block's last argument, which the tests expect
  // to be 5 when the Scan does not set it.
  std::uint64_t top_k = 0;
};

class ScanStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear_proxies();
    ASSERT_TRUE(server_.ok()) << "the stand-in store did not start";
    env_.set(std::string(rm::kStoreUrlEnv), server_.url());
    cache_ = temp_.path() / "home" / ".quor" / "marrowgate";
    scan_.input_source = qm::JsonlFile{"in.jsonl"};
    scan_.report_path = fs::path("r.pdf");
  }

  // A store with `model` published and the family listing `names`.
  void publish(const std::string& model, const std::vector<std::string>& names) {
    // The model listing names the svm object and the pointer. The pointer picks svm version 3 and
    // forest version 2, and both objects are served with short text bodies. The family listing
    // holds one prefix per entry of `names`, which need not include `model`.
    std::map<std::string, Answer> routes;
    routes[listing_key("pii-detector-v1", model)] = {
        200, listing_body({model_object(model, "svm", "3"), pointer_object(model)})};
    routes[object_key(pointer_object(model))] = {200, "{\"svm\":\"3\",\"multi_label_forest\":\"2\"}"};
    routes[object_key(model_object(model, "svm", "3"))] = {200, "svm"};
    routes[object_key(model_object(model, "multi-label-forest", "2"))] = {200, "forest"};
    std::vector<std::string> prefixes;
    for (const std::string& n : names) prefixes.push_back("pii-detection-models/pii-detector-v1/" + n + "/");
    routes[family_key("pii-detector-v1")] = {200, prefixes_body(prefixes)};
    server_.set_routes(routes);
  }

  // The ManualTrigger is never fired, so the run is never cancelled. The recorder stores its
  // arguments, then either fails with scan_error_ or returns total_embeddings 7. That value lets a
  // test tell that the recorder's result came back through the block.
  platform::Result<qm::scan::metrics::ScanMetrics> run(const std::string& model) {
    qm::stream::LatchedCancel latch{qm::stream::ManualTrigger{}};
    return qm::run_scan_start_with(scan_, model, cache_, latch,
                               [this](qm::InputSource input, fs::path svm, fs::path forest,
                                      std::optional<fs::path> report, qm::scan::cli::TextInversionModels vec2text,
                                      qm::stream::LatchedCancel, std::uint64_t top_k)
                                   -> platform::Result<qm::scan::metrics::ScanMetrics> {
                                 calls_.push_back({std::move(input), std::move(svm), std::move(forest),
                                                   std::move(report), std::move(vec2text), top_k});
                                 if (scan_error_) return platform::fail(*scan_error_);
                                 qm::scan::metrics::ScanMetrics metrics;
                                 metrics.total_embeddings = 7;
                                 return metrics;
                               });
  }

  store_test::ScopedEnv env_;
  store_test::TempDir temp_;
  store_test::StoreServer server_;
  fs::path cache_;
  qm::Scan scan_;
  std::vector<Call> calls_;
  // When set, the recorder fails with this error instead of returning metrics.
  std::optional<platform::Error> scan_error_;
};

// With both weight paths given, the block must not contact the store or create the cache. The
// CachedModels it logs are all None, because nothing was fetched.
TEST_F(ScanStartTest, BothWeightsGivenSkipsTheStore) {
  scan_.svm_weights = fs::path("my/svm.json");
  scan_.forest_weights = fs::path("my/forest.json.gz");
  platform::log::ScopedCapture capture;
  auto got = run("demo");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->total_embeddings, 7u);
  EXPECT_TRUE(server_.request_paths().empty());
  EXPECT_FALSE(fs::exists(temp_.path() / "home"));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].svm, fs::path("my/svm.json"));
  EXPECT_EQ(calls_[0].forest, fs::path("my/forest.json.gz"));
  EXPECT_EQ(calls_[0].report, fs::path("r.pdf"));
  EXPECT_FALSE(calls_[0].vec2text.has_value());
  EXPECT_EQ(calls_[0].top_k, 5u);
  EXPECT_EQ(std::get<qm::JsonlFile>(calls_[0].input).path, fs::path("in.jsonl"));
  // Exactly two debug events and no warning are expected on this path.
  EXPECT_EQ(capture.events(),
            (std::vector<platform::log::CapturedEvent>{
                {Level::Debug, "quorvane_marrowgate",
                 "Using CachedModels { svm: None, multi_label_forest: None, vec2text: None } model files"},
                {Level::Debug, "quorvane_marrowgate", "Found supported model 'demo', scanning for PII with it."}}));
}

// An error from the scan command, cause included, must come back untouched and not be wrapped by
// the block.
TEST_F(ScanStartTest, TheScanResultIsReturnedUnchanged) {
  scan_.svm_weights = fs::path("s");
  scan_.forest_weights = fs::path("f");
  scan_error_ = platform::Error("Failed to load the screening model. hint", platform::Error("File read error: x"));
  auto got = run("demo");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Failed to load the screening model. hint");
  ASSERT_EQ(got.error().cause_count(), 1u);
  EXPECT_EQ(got.error().cause()->message(), "File read error: x");
}

// Only the missing svm file is downloaded. The forest version directory is never created, because
// the given forest path makes the store skip that component.
TEST_F(ScanStartTest, OnlyForestGivenDownloadsTheScreeningFile) {
  publish("demo", {"demo"});
  scan_.forest_weights = fs::path("given-forest.json");
  platform::log::ScopedCapture capture;
  auto got = run("demo");
  ASSERT_TRUE(got.has_value());
  const fs::path svm = cache_ / "pii-detector-v1/demo/svm/3/model.bin";
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].svm, svm);
  EXPECT_EQ(calls_[0].forest, fs::path("given-forest.json"));
  EXPECT_EQ(store_test::read_file(svm), "svm");
  EXPECT_FALSE(fs::exists(cache_ / "pii-detector-v1/demo/multi-label-forest"));
  const auto lines = capture.events();
  std::vector<std::string> own;
  // Events from other targets, such as the store client's own, are dropped so that only the
  // block's two lines are compared.
  for (const auto& e : lines) {
    if (e.target == "quorvane_marrowgate") own.push_back(e.message);
  }
  EXPECT_THAT(own, ElementsAre("Using CachedModels { svm: Some(" + rm::quote_path(svm) +
                                   "), multi_label_forest: None, vec2text: None } model files",
                               "Found supported model 'demo', scanning for PII with it."));
}

// A file already cached for svm version 3 does not replace the given path, while the forest still
// comes from the cache under version 2.
TEST_F(ScanStartTest, GivenScreeningPathWinsOverACachedOne) {
  publish("demo", {"demo"});
  store_test::write_file(cache_ / "pii-detector-v1/demo/svm/3/model.bin", "cached");
  scan_.svm_weights = fs::path("mine.json");
  auto got = run("demo");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].svm, fs::path("mine.json"));
  EXPECT_EQ(calls_[0].forest, cache_ / "pii-detector-v1/demo/multi-label-forest/2/model.bin");
}

// The listing for "nope" has no items, so no latest.json is found and the fetch fails with
// Missing. The block then lists the family, which offers "a" and "b", and logs the debug line and
// both warnings in that order. It returns an error without a cause and never calls the scan
// command.
TEST_F(ScanStartTest, UnknownModelListsTheSupportedNames) {
  publish("demo", {"a", "b"});
  server_.add_route(listing_key("pii-detector-v1", "nope"), {200, "{\"kind\":\"storage#objects\",\"items\":[]}"});
  platform::log::ScopedCapture capture;
  auto got = run("nope");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Specified an unsupported model name.");
  EXPECT_EQ(got.error().cause(), nullptr);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(capture.events(),
            (std::vector<platform::log::CapturedEvent>{
                {Level::Debug, "quorvane_marrowgate",
                 "Error while fetching model with name 'nope': Missing(\"no latest.json for nope\")"},
                {Level::Warn, "quorvane_marrowgate", unsupported_warn("nope")},
                {Level::Warn, "quorvane_marrowgate", "Supported model names: a, b"}}));
}

TEST_F(ScanStartTest, SupportedNamesReachTheConsoleWithControlCharactersEscaped) {
  publish("demo", {});
  server_.add_route(family_key("pii-detector-v1"),
                    {200, "{\"prefixes\":[\"pii-detection-models/pii-detector-v1/a\\u001b[2J\\u001b[H/\","
                          "\"pii-detection-models/pii-detector-v1/b\\n12:00:00 forged/\","
                          "\"pii-detection-models/pii-detector-v1/c\\\"\\\\d\\u009b/\"]}"});
  platform::log::ScopedCapture capture;
  auto got = run("nope");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Specified an unsupported model name.");
  EXPECT_THAT(capture.messages(Level::Warn),
              ElementsAre(unsupported_warn("nope"),
                          "Supported model names: a\\u{1b}[2J\\u{1b}[H, b\\n12:00:00 forged, c\"\\d\\u{9b}"));
}

// The model listing is set to stall. press_when_asked fires the trigger once the server receives
// that request, so cancellation happens while the request is in flight. The result is the network
// error of that request with "request cancelled" as its cause. The store is asked nothing more,
// and the cache is never created.
TEST_F(ScanStartTest, CtrlCEndsAStalledStoreWithTheErrorOfThatRequest) {
  publish("demo", {"demo"});
  const std::string listing = listing_key("pii-detector-v1", "demo");
  server_.add_route(listing, store_test::raw_answer("", "stall"));
  qm::stream::ManualTrigger trigger;
  qm::stream::LatchedCancel latch{trigger};
  std::thread press = store_test::press_when_asked(server_, listing, [trigger] { trigger.fire(); });
  bool called = false;
  platform::log::ScopedCapture capture;
  auto got = qm::run_scan_start_with(scan_, "demo", cache_, latch,
                                     [&](auto&&...) -> platform::Result<qm::scan::metrics::ScanMetrics> {
                                       called = true;
                                       return qm::scan::metrics::ScanMetrics{};
                                     });
  // The pressing thread is joined before any assertion, so it cannot outlive the test's objects.
  press.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(called);
  EXPECT_EQ(platform::render_top_level_report(got.error()),
            "Error: network request failed for " + server_.url() + listing +
                ": request cancelled\n\nCaused by:\n    request cancelled\n");
  // The store was not asked for the list of models.
  EXPECT_THAT(server_.request_paths(), ElementsAre(listing));
  EXPECT_FALSE(fs::exists(temp_.path() / "home"));
  const auto debug = capture.messages(Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0], StartsWith("Error while fetching model with name 'demo': Network("));
  // The only warning is the cancellation notice; no unsupported-model warning or names list
  // appears after Ctrl+C.
  EXPECT_THAT(capture.messages(Level::Warn),
              ElementsAre("Execution cancelled, gracefully exiting by finishing current batch."));
}

// The loop waits until the latch reports cancellation before the block runs. The fetch then fails
// with a cancelled error without sending a single request.
TEST_F(ScanStartTest, CtrlCBeforeResolutionSendsNoRequest) {
  publish("demo", {"demo"});
  qm::stream::LatchedCancel latch{[] {}};
  while (!latch.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto got = qm::run_scan_start_with(scan_, "demo", cache_, latch,
                                     [&](auto&&...) -> platform::Result<qm::scan::metrics::ScanMetrics> {
                                       return qm::scan::metrics::ScanMetrics{};
                                     });
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), ::testing::EndsWith(": request cancelled"));
  EXPECT_TRUE(server_.request_paths().empty());
}

// A regular file stands where the cache's home directory would go, so creating the cache fails
// with an IO error. That error shows only in the debug line; the user sees the unsupported-model
// warning and the names list.
TEST_F(ScanStartTest, CacheThatCannotBeCreatedShowsOnlyInTheDebugLine) {
  publish("demo", {"demo", "other"});
  store_test::write_file(temp_.path() / "home", "not a directory");
  platform::log::ScopedCapture capture;
  auto got = run("demo");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Specified an unsupported model name.");
  const auto debug = capture.messages(Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0], StartsWith("Error while fetching model with name 'demo': IO(" + rm::quote_path(cache_) + ", Os {"));
  EXPECT_THAT(capture.messages(Level::Warn), ElementsAre(unsupported_warn("demo"), "Supported model names: demo, other"));
}

// A name containing ".." is refused before any model request is made. The only request that
// reaches the store is the family listing used for the warning.
TEST_F(ScanStartTest, RefusedModelNameIsAnUnsupportedModel) {
  publish("demo", {"demo"});
  platform::log::ScopedCapture capture;
  auto got = run("../demo");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Specified an unsupported model name.");
  const auto debug = capture.messages(Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0], HasSubstr("refusing model name \\\"../demo\\\""));
  // Only the family listing was asked for.
  EXPECT_THAT(server_.request_paths(), ElementsAre(family_key("pii-detector-v1")));
  EXPECT_FALSE(fs::exists(temp_.path() / "home"));
}

// With no prefixes in the family listing, the list call itself fails. Its message, telling the
// user to train models, is returned in place of "Specified an unsupported model name.".
TEST_F(ScanStartTest, FamilyWithoutModels) {
  publish("demo", {});
  auto got = run("demo2");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "missing expected object: No prebuilt models found, train models with the `svm` and `forest` top level "
            "commands and provide them with `--svm-weights` and `--forest-weights`.");
}

// No server listens on the port, so both the fetch and the family listing fail. The block returns
// the listing's network error, with one cause, before any warning is logged.
TEST(ScanStartUnreachable, FailsWithTheListingsNetworkError) {
  store_test::ScopedEnv env;
  env.clear_proxies();
  // A port that is free when asked, with nothing listening on it, so every request to it fails.
  const std::string base = "http://127.0.0.1:" + std::to_string(store_test::free_port());
  env.set(std::string(rm::kStoreUrlEnv), base);
  store_test::TempDir temp;
  qm::Scan scan;
  scan.input_source = qm::ParquetFile{"x.parquet"};
  platform::log::ScopedCapture capture;
  qm::stream::LatchedCancel latch{qm::stream::ManualTrigger{}};
  bool called = false;
  auto got = qm::run_scan_start_with(scan, "demo", temp.path() / "cache", latch,
                                 [&](auto&&...) -> platform::Result<qm::scan::metrics::ScanMetrics> {
                                   called = true;
                                   return qm::scan::metrics::ScanMetrics{};
                                 });
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(called);
  EXPECT_THAT(got.error().message(), StartsWith("network request failed for " + base + family_key("pii-detector-v1") +
                                                ": "));
  ASSERT_EQ(got.error().cause_count(), 1u);
  const auto debug = capture.messages(Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0], StartsWith("Error while fetching model with name 'demo': Network(\"" + base));
  EXPECT_TRUE(capture.messages(Level::Warn).empty());
  EXPECT_FALSE(fs::exists(temp.path() / "cache"));
}

}  // namespace

namespace {

// A whole run through the real scan command: the store serves a tiny
// linear screening model that flags everything and a one-tree forest that
// votes for no label, so every record is counted as Unspecified.
TEST_F(ScanStartTest, ResolvedModelRunsTheRealScan) {
  const std::string svm = "{\"bias\":1,\"support_vectors\":[[1,0]],\"support_labels\":[1],\"alphas\":[1],\"c\":1,"
                          "\"kernel_type\":\"Linear\",\"gamma\":0}";
  // One false per label, matching n_labels 16, so the tree's only leaf votes for no label.
  std::string no_votes = "[";
  for (int i = 0; i < 16; ++i) no_votes += i == 0 ? "false" : ",false";
  no_votes += "]";
  // A one-tree forest whose root is a leaf, so every record gets the no-label prediction.
  const std::string forest = "{\"trees\":[{\"root\":{\"prediction\":" + no_votes +
                             "},\"max_depth\":1,\"min_samples_split\":2,\"n_labels\":16}],\"n_estimators\":1,"
                             "\"max_depth\":1,\"min_samples_split\":2,\"bootstrap\":false,\"n_labels\":16,"
                             "\"n_features\":2}";
  // The published model's objects are served with these JSON bodies instead of the short text
  // bodies that publish sets.
  publish("tiny", {"tiny"});
  server_.add_route(object_key(model_object("tiny", "svm", "3")), {200, svm});
  server_.add_route(object_key(model_object("tiny", "multi-label-forest", "2")), {200, forest});

  // The scan writes its report into the working directory.
  const fs::path work = temp_.path() / "work";
  // The JSON report goes to "./quorvane_pii_audit_<stem>.json" in the working directory, so the
  // test works inside its temporary directory. It restores the old directory before any assertion
  // can end the test early.
  fs::create_directories(work);
  store_test::write_file(work / "in.jsonl",
                         "{\"id\":\"a\",\"embedding\":[0.6,0.8]}\n{\"id\":\"b\",\"embedding\":[0.8,0.6]}\n");
  const fs::path before = fs::current_path();
  fs::current_path(work);
  scan_.input_source = qm::JsonlFile{work / "in.jsonl"};
  // With no report path, the run writes the JSON report, named "quorvane_pii_audit_in.json" after
  // the input file "in.jsonl".
  scan_.report_path.reset();
  qm::stream::LatchedCancel latch{qm::stream::ManualTrigger{}};
  // Runs the block with the real scan::cli::handle_command, not the recorder.
  auto got = qm::run_scan_start(scan_, "tiny", cache_, latch);
  fs::current_path(before);

  // On failure, the full error chain is printed to help diagnose it.
  ASSERT_TRUE(got.has_value()) << platform::render_top_level_report(got.error());
  EXPECT_EQ(got->total_embeddings, 2u);
  // Both records are flagged, and since the forest votes for no label, both count as Unspecified.
  EXPECT_EQ(got->total_pii_embeddings, 2u);
  EXPECT_EQ(got->unspecified, 2u);
  EXPECT_FALSE(got->cancelled);
  EXPECT_TRUE(fs::exists(work / "quorvane_pii_audit_in.json"));
  EXPECT_EQ(store_test::read_file(cache_ / "pii-detector-v1/tiny/svm/3/model.bin"), svm);
}

}  // namespace
