// The model store through the built program, against a stand-in store on
// 127.0.0.1 that answers badly: stalls ended by Ctrl+C, an announced body
// beyond the limit, and model names that carry terminal escapes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/remote_models/testdata/store_fixture.hpp"
#include "tests/e2e/process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The listing for the demo prefix is the first request a scan makes here, so in the silent-store
// test the error names the store URL followed by this path.
const std::string kListing = "/storage/v1/b/marrowgate/o?prefix=pii-detection-models/pii-detector-v1/demo/";
// The store answers this pointer with svm "3" and multi_label_forest "2", matching the version
// segments of kSvm and kForest.
const std::string kPointer = "pii-detection-models/pii-detector-v1/demo/latest.json";
const std::string kSvm = "pii-detection-models/pii-detector-v1/demo/svm/3/model.bin";
const std::string kForest = "pii-detection-models/pii-detector-v1/demo/multi-label-forest/2/model.bin";

// The regular files below `dir`.
std::vector<fs::path> files_below(const fs::path& dir) {
  // Only regular files are collected, so directories the program creates under HOME do not count;
  // the stall tests accept such directories but no file in them.
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  return out;
}

// A store that publishes the model demo, its screening file answered with
// `svm`.
std::map<std::string, store_test::Answer> demo_store(store_test::Answer svm) {
  // Listing, prefixes, pointer and forest always answer 200; the screening object is the one
  // answer each test picks, to control how the download behaves.
  return {{kListing, {200, store_test::listing_body({kSvm, kForest, kPointer})}},
          {"/storage/v1/b/marrowgate/o?prefix=pii-detection-models/pii-detector-v1/&delimiter=/",
           {200, store_test::prefixes_body({"pii-detection-models/pii-detector-v1/demo/"})}},
          {store_test::object_key(kPointer), {200, "{\"svm\":\"3\",\"multi_label_forest\":\"2\"}"}},
          {store_test::object_key(kSvm), std::move(svm)},
          {store_test::object_key(kForest), {200, "forest"}}};
}

// A socket on 127.0.0.1 that listens and never accepts: the system
// completes the connection, and no answer ever comes.
class SilentListener {
 public:
  SilentListener() {
    // SOCK_CLOEXEC keeps the listening socket from being inherited by the program the test starts.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves sin_port at 0, so bind takes a free port from the system and
    // getsockname reads back which one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // On any failure port_ stays 0, which the test rejects with ASSERT_GT before scanning.
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // Whether a connection waits in the queue.
  bool connected() const {
    // A timeout of 0 makes poll return at once; the socket reads as ready while a completed
    // connection waits unaccepted, and since nothing accepts, it stays ready.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class StoreRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(work());
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path work() const { return dir_ / "work"; }

  // Runs `scan -m demo` against the store at `url`; `on_output` may signal.
  e2e::Outcome scan(const std::string& url, decltype(e2e::RunOptions::on_output) on_output = {}) {
    e2e::RunOptions options;
    options.cwd = work();
    // HOME points at the test's own directory, where the model cache is written (see the cached
    // path below), so the checks on home() see only this run.
    options.env = {{"MARROWGATE_STORE_URL", url}, {"HOME", home().string()}, {"http_proxy", std::nullopt},
                   {"HTTP_PROXY", std::nullopt}, {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}};
    options.on_output = std::move(on_output);
    // The timeout bounds a run whose cancellation would otherwise hang the test.
    options.timeout = std::chrono::seconds(30);
    return e2e::run({"scan", "-m", "demo", "jsonl-file", "-p", "in.jsonl"}, options);
  }

  const qmg_test::TempDir tmp_{"e2e-store"};
  // tmp_ is declared before dir_, so it is built first and dir_ takes the path of an existing
  // directory.
  const fs::path dir_ = tmp_.path();
};

// Sends SIGINT once `ready` holds and remembers when.
struct Press {
  std::function<bool(const std::string& out)> ready;
  bool sent = false;
  std::chrono::steady_clock::time_point at;
  // The sent flag limits it to one SIGINT; at is taken just before kill, so tests measure from the
  // press to the run's end.
  void operator()(pid_t pid, const std::string& out, const std::string&) {
    if (sent || !ready(out)) return;
    sent = true;
    at = std::chrono::steady_clock::now();
    kill(pid, SIGINT);
  }
};

TEST_F(StoreRunTest, CtrlCEndsAStoreThatNeverAnswers) {
  SilentListener store;
  ASSERT_GT(store.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(store.port());
  // The condition ignores the output and fires once the program's connection sits in the listener
  // queue, that is, once it is blocked waiting for an answer.
  Press press{[&store](const std::string&) { return store.connected(); }};
  // std::ref makes the run call this very Press, so sent and at are readable afterwards; a copy
  // would leave them untouched.
  e2e::Outcome o = scan(url, std::ref(press));
  ASSERT_TRUE(press.sent) << o.err;
  // The run must end within 3 s of the press although the store never answers.
  EXPECT_LT(std::chrono::steady_clock::now() - press.at, std::chrono::seconds(3));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Execution cancelled, gracefully exiting by finishing current batch.\n"));
  EXPECT_THAT(o.err, ::testing::EndsWith("Error: network request failed for " + url + kListing +
                                         ": request cancelled\n\nCaused by:\n    request cancelled\n"));
  // Both directories stay empty: the cancelled run leaves no cache entry and no report.
  EXPECT_TRUE(fs::is_empty(home()));
  EXPECT_TRUE(fs::is_empty(work()));
}

TEST_F(StoreRunTest, CtrlCEndsADownloadThatStalls) {
  store_test::StoreServer store;
  ASSERT_TRUE(store.ok());
  store.set_routes(
      demo_store(store_test::raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npart of it", "stall")));
  // Pressed once the download waits on the store.
  Press press{[&store](const std::string&) {
    const std::vector<std::string> asked = store.request_paths();
    // The press waits until the last path asked is the screening object, so SIGINT arrives during
    // the stalled download.
    return !asked.empty() && asked.back() == store_test::object_key(kSvm);
  }};
  e2e::Outcome o = scan(store.url(), std::ref(press));
  ASSERT_TRUE(press.sent) << o.err;
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, ::testing::EndsWith("Error: network request failed for " + store.url() +
                                         store_test::object_key(kSvm) +
                                         ": request cancelled\n\nCaused by:\n    request cancelled\n"));
  // Directories may exist under home, but no partial model file may remain in the cache.
  EXPECT_TRUE(files_below(home()).empty());
  EXPECT_TRUE(fs::is_empty(work()));
  // Nothing was asked after the stalled download, not even the list.
  EXPECT_EQ(store.request_paths().size(), 3u);
}

TEST_F(StoreRunTest, AModelAnnouncedBeyondTheLimitFailsWithoutASignal) {
  store_test::StoreServer store;
  ASSERT_TRUE(store.ok());
  store.set_routes(
      demo_store(store_test::raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 4294967297\r\n\r\n", "stall")));
  e2e::Outcome o = scan(store.url());
  EXPECT_EQ(o.status, 1) << o.err;
  // The fetch error is printed to stdout; the final error goes to stderr.
  EXPECT_THAT(o.out, HasSubstr("Error while fetching model with name 'demo': Network(\"" + store.url() +
                               store_test::object_key(kSvm) +
                               "\", Error { message: \"body too large: 4294967297 bytes announced, the limit is "));
  EXPECT_THAT(o.err, ::testing::EndsWith("Error: Specified an unsupported model name.\n"));
  EXPECT_TRUE(files_below(home()).empty());
}

TEST_F(StoreRunTest, AModelAndVersionsWithHashQuestionMarkAndSpaceResolveAndScan) {
  // The store publishes the demo weights under names that only reach their
  // objects percent-encoded.
  const std::string model = "demo #1?x";
  // Requests use the percent-encoded form: space as %20, # as %23 and ? as %3F.
  const std::string dir = "pii-detection-models/pii-detector-v1/demo%20%231%3Fx/";
  // The prefixes listing gives the raw name, which the program has to encode itself.
  const std::string listed = "pii-detection-models/pii-detector-v1/demo #1?x/";
  const fs::path examples = e2e::source_dir() / "examples";
  store_test::StoreServer store;
  ASSERT_TRUE(store.ok());
  store.set_routes({{"/storage/v1/b/marrowgate/o?prefix=" + dir,
                     {200, store_test::listing_body({listed + "latest.json"})}},
                    {"/storage/v1/b/marrowgate/o?prefix=pii-detection-models/pii-detector-v1/&delimiter=/",
                     {200, store_test::prefixes_body({listed})}},
                    {"/marrowgate/" + dir + "latest.json", {200, R"({"svm":"v#1","multi_label_forest":"f?x 2"})"}},
                    {"/marrowgate/" + dir + "svm/v%231/model.bin",
                     {200, store_test::read_file(examples / "demo-svm.json")}},
                    {"/marrowgate/" + dir + "multi-label-forest/f%3Fx%202/model.bin",
                     {200, store_test::read_file(examples / "demo-forest.json.gz")}}});
  e2e::RunOptions options;
  options.cwd = work();
  options.env = {{"MARROWGATE_STORE_URL", store.url()}, {"HOME", home().string()}, {"http_proxy", std::nullopt},
                 {"HTTP_PROXY", std::nullopt}, {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}};
  const std::vector<std::string> args = {"-v", "silent", "scan", "-m", model, "jsonl-file", "-p",
                                         (examples / "embeddings.jsonl").string()};
  e2e::Outcome o = e2e::run(args, options);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // The cache under HOME keeps the raw, unencoded model and version names as directory names.
  const fs::path cached = home() / ".quor/marrowgate/pii-detector-v1" / model;
  EXPECT_EQ(store_test::read_file(cached / "svm/v#1/model.bin"), store_test::read_file(examples / "demo-svm.json"));
  EXPECT_EQ(store_test::read_file(cached / "multi-label-forest/f?x 2/model.bin"),
            store_test::read_file(examples / "demo-forest.json.gz"));
  EXPECT_TRUE(fs::exists(work() / "quorvane_pii_audit_embeddings.json"));

  // The second run scans from the cache: no model file is asked for again.
  o = e2e::run(args, options);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> asked = store.request_paths();
  // Two model.bin requests in all, both from the first run, show that the second run read both
  // models from the cache.
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](const std::string& p) { return p.ends_with("model.bin"); }),
            2);
}

TEST_F(StoreRunTest, ModelNamesWithTerminalEscapesAreShownEscaped) {
  store_test::StoreServer store;
  ASSERT_TRUE(store.ok());
  // One prefix carries ESC sequences for clearing the screen and moving the cursor home; the other
  // carries a newline followed by text that looks like a log line.
  store.set_routes({{"/storage/v1/b/marrowgate/o?prefix=pii-detection-models/pii-detector-v1/&delimiter=/",
                     {200, "{\"prefixes\":[\"pii-detection-models/pii-detector-v1/x\\u001b[2J\\u001b[H/\","
                           "\"pii-detection-models/pii-detector-v1/y\\n00:00:00 forged/\"]}"}}});
  e2e::Outcome o = scan(store.url());
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Supported model names: x\\u{1b}[2J\\u{1b}[H, y\\n00:00:00 forged\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("\x1b[2J")));
  EXPECT_THAT(o.err, Not(HasSubstr("\n00:00:00 forged")));
}

}  // namespace
