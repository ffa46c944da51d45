// The HTTP client against the stand-in store on 127.0.0.1, which also
// gives raw, broken, stalled and endless answers (testdata/).
#include "core/src/remote_models/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/src/remote_models/testdata/store_fixture.hpp"

namespace rm = quorvane_marrowgate_core::remote_models;
namespace fs = std::filesystem;
using store_test::Answer;
using store_test::raw_answer;
using store_test::redirect;
using ::testing::HasSubstr;
using ::testing::StartsWith;

#if defined(__SANITIZE_ADDRESS__)
// A refused allocation comes back as null under the sanitizer too, as the
// Body test below expects of the C allocator.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Options whose cancellation ends any request after `seconds`, so that a
// request the client should have ended by itself fails the test instead of
// hanging it.
rm::HttpClientOptions bounded(int seconds = 10) {
  rm::HttpClientOptions options;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  // The deadline is fixed when the options are made, not per request. Every request one client
  // sends therefore shares the same `seconds` in all.
  options.cancelled = [deadline] { return Clock::now() > deadline; };
  return options;
}

// Each test gets a fresh store server and a client made from bounded(), so its requests end at
// most ten seconds after the fixture is built.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client takes proxies from the environment, so they are cleared before any request goes
    // to the local server.
    env_.clear_proxies();
    ASSERT_TRUE(server_.ok()) << "the stand-in store did not start";
  }
  std::string url(const std::string& path) const { return server_.url() + path; }

  store_test::ScopedEnv env_;
  store_test::StoreServer server_;
  // Declared after server_, so it is destroyed before the server it talks to.
  rm::HttpClient client_{bounded()};
};

TEST(Body, GrowsWithinTheLimitAndMoves) {
  rm::Body body;
  EXPECT_TRUE(body.empty());
  const std::string chunk(5000, 'a');
  // Ten appends of 5000 bytes with a maximum of 50000. Capacity goes 16384, then 32768; at the
  // seventh append, 32768 exceeds 50000/2, so it jumps straight to 50000. The size then lands
  // exactly on the limit.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(body.append(chunk.data(), chunk.size(), 50000));
  EXPECT_EQ(body.size(), 50000u);
  EXPECT_EQ(body.view(), std::string(50000, 'a'));
  rm::Body moved = std::move(body);
  EXPECT_EQ(moved.size(), 50000u);
  // A moved-from Body holds nothing.
  EXPECT_TRUE(body.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  // Growing a block that is already filled keeps its bytes, which the tail check confirms.
  ASSERT_TRUE(moved.reserve(1 << 20));
  EXPECT_EQ(moved.view().substr(49990), std::string(10, 'a'));
  moved.clear();
  // After clear() the block is freed, so the huge reserve below starts from nothing.
  EXPECT_TRUE(moved.empty());
  // An allocation the system refuses is reported, not thrown.
  EXPECT_FALSE(moved.reserve(std::numeric_limits<std::size_t>::max() / 2));
}

TEST(MemoryLimit, MemAvailableOfMeminfo) {
  // The key is found on its own line among others, and its kB count is multiplied by 1024.
  EXPECT_EQ(rm::parse_mem_available("MemTotal:       24682132 kB\nMemFree:  1 kB\nMemAvailable:   23600512 kB\n"),
            23600512ull * 1024);
  EXPECT_EQ(rm::parse_mem_available("MemAvailable: 0 kB"), 0u);
  EXPECT_EQ(rm::parse_mem_available("MemTotal: 5 kB\n"), std::nullopt);
  // A value that is not digits followed by " kB" gives nullopt rather than zero.
  EXPECT_EQ(rm::parse_mem_available("MemAvailable: lots\n"), std::nullopt);
  EXPECT_EQ(rm::parse_mem_available(""), std::nullopt);
  // This reads the real /proc/meminfo, whose value varies, so only the range up to kMaxModelBody
  // is checked.
  const std::size_t limit = rm::model_body_limit();
  EXPECT_GT(limit, 0u);
  EXPECT_LE(limit, rm::kMaxModelBody);
}

// ---------------------------------------------------------------------------
// Body limits

TEST_F(HttpClientTest, BodiesUpToTheLimitArrive) {
  const std::string body(1000, 'b');
  // The same 1000 bytes are framed three ways: by Content-Length, by closing the connection, and
  // as one chunk of size 0x3e8. A limit of exactly 1000 must accept all three.
  server_.set_routes({{"/sized", {200, body}},
                      {"/unsized", raw_answer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body)},
                      {"/chunked", raw_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + body +
                                              "\r\n0\r\n\r\n")}});
  for (const char* path : {"/sized", "/unsized", "/chunked"}) {
    auto got = client_.get(url(path), 1000);
    ASSERT_TRUE(got.has_value()) << path << ": " << got.error().message();
    EXPECT_EQ(got->status, 200) << path;
    EXPECT_FALSE(got->body_error.has_value()) << path;
    EXPECT_EQ(got->body.view(), body) << path;
  }
}

TEST_F(HttpClientTest, LongerBodiesFailAsTheyAreAnnouncedOrPassTheLimit) {
  struct Case {
    const char* name;
    Answer answer;
    std::size_t limit;
    std::string error;
  };
  const std::string stall = "stall";
  // Stalled answers send no body after their headers, so only the announced length can refuse them
  // in time. Endless ones are refused while the bytes arrive.
  const std::vector<Case> cases = {
      // Announced: refused at the end of the headers, though no body byte
      // ever follows.
      {"announced", raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 4294967297\r\n\r\n", stall), rm::kMaxModelBody,
       "body too large: 4294967297 bytes announced, the limit is 4294967296 bytes"},
      {"announced beyond 64 bits", raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
                                              stall),
       rm::kMaxModelBody, "body too large: 18446744073709551615 bytes announced, the limit is 4294967296 bytes"},
      {"one over", {200, std::string(1001, 'b')}, 1000,
       "body too large: 1001 bytes announced, the limit is 1000 bytes"},
      // Received: refused as soon as the limit is passed; the answer never
      // ends by itself.
      {"endless", raw_answer("HTTP/1.1 200 OK\r\n\r\n", "endless"), 1 << 20,
       "body too large: more than the limit of 1048576 bytes"},
      {"endless chunks", raw_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n", "endless"),
       1 << 20, "body too large: more than the limit of 1048576 bytes"},
      {"more than announced", raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "endless"), 5,
       "body too large: 10 bytes announced, the limit is 5 bytes"},
  };
  for (const Case& c : cases) {
    server_.set_routes({{"/big", c.answer}});
    const auto start = Clock::now();
    auto got = client_.get(url("/big"), c.limit);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    // Five seconds is well under bounded()'s ten, so a refusal that waited on a stalled body fails
    // here instead of being cut off by cancellation.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
}

TEST_F(HttpClientTest, AnswersOutsideSuccessKeepTheirStatusWhateverTheirBody) {
  // Outside 2xx only the status is kept. The 404's huge announced length is never checked against
  // the limit, the endless 503 body is not read, and the 500 body that breaks off is not a
  // failure.
  server_.set_routes({{"/huge404", raw_answer("HTTP/1.1 404 Not Found\r\nContent-Length: 99999999999\r\n\r\n", "stall")},
                      {"/endless503", raw_answer("HTTP/1.1 503 Service Unavailable\r\n\r\n", "endless")},
                      {"/broken500", {500, "partial", true}}});
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
           {"/huge404", 404}, {"/endless503", 503}, {"/broken500", 500}}) {
    auto got = client_.get(url(path), 1000);
    ASSERT_TRUE(got.has_value()) << path << ": " << got.error().message();
    EXPECT_EQ(got->status, status) << path;
    EXPECT_TRUE(got->body.empty()) << path;
  }
}

// ---------------------------------------------------------------------------
// Broken answers

TEST_F(HttpClientTest, BrokenHeadersAreAFailedRequestWithLibcurlsText) {
  // Each answer fails before the final headers are complete, so body_started is still false and
  // get fails with libcurl's own text, not with a body_error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 2\r\n\r\n{}", "Header without colon"},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n{}", "Invalid Content-Length"},
      // The connection closes inside the headers.
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "transfer closed"},
      {"garbage\r\n\r\n", "HTTP/0.9"},
      {"", "Empty reply from server"},
  };
  for (const auto& [raw, text] : cases) {
    server_.set_routes({{"/doc", raw_answer(raw)}});
    auto got = client_.get(url("/doc"), 1000);
    ASSERT_FALSE(got.has_value()) << store_test::json_string(raw);
    EXPECT_THAT(got.error().message(), HasSubstr(text)) << store_test::json_string(raw);
  }
}

TEST_F(HttpClientTest, ABodyThatBreaksOffIsABodyError) {
  server_.set_routes({{"/doc", {200, "partial", true}}});
  auto got = client_.get(url("/doc"), 1 << 20);
  // The headers were complete, so the break is kept as body_error, with libcurl's error as its
  // cause, and the partial bytes are dropped.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 200);
  ASSERT_TRUE(got->body_error.has_value());
  EXPECT_EQ(got->body_error->message(), "error reading a body from connection");
  ASSERT_NE(got->body_error->cause(), nullptr);
  EXPECT_TRUE(got->body.empty());
}

TEST_F(HttpClientTest, UrlsWithControlCharactersAreRefusedBeforeAnyRequest) {
  server_.set_routes({{"/a", {200, "ok"}}});
  // Covers NUL (the explicit length keeps it in the view), ESC, LF, CR, DEL, TAB, and the two-byte
  // sequence C2 85, which is a C1 code point.
  for (std::string_view tail : {std::string_view("/a\0latest.json", 14), std::string_view("/a\x1b[2J"),
                                std::string_view("/a\nHost: x"), std::string_view("/a\r"), std::string_view("/a\x7f"),
                                std::string_view("/a\t"), std::string_view("/a\xC2\x85")}) {
    auto got = client_.get(url("") + std::string(tail), 1000);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "URL holds a control character");
  }
  // Every URL was refused before libcurl saw it.
  EXPECT_TRUE(server_.request_paths().empty());
  // Other characters outside ASCII are not control characters.
  auto got = client_.get(url("/caf\xC3\xA9"), 1000);
  // The lead byte 0xC3 is not the 0xC2 that the check pairs with 0x80 to 0x9F, so this URL is
  // sent.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(server_.request_paths().size(), 1u);
}

// ---------------------------------------------------------------------------
// Redirects

TEST_F(HttpClientTest, RedirectsAreFollowedWithGet) {
  std::map<std::string, Answer> routes = {{"/final", {200, "here"}}};
  // Every redirect status is covered; /absolute checks a full URL in Location as well as a path.
  for (int status : {301, 302, 303, 307, 308}) {
    routes["/r" + std::to_string(status)] = redirect(status, "/final");
  }
  routes["/absolute"] = redirect(302, url("/final"));
  server_.set_routes(routes);
  // Six start paths, each one hop from /final, make twelve requests in all.
  for (const char* path : {"/r301", "/r302", "/r303", "/r307", "/r308", "/absolute"}) {
    auto got = client_.get(url(path), 1000);
    ASSERT_TRUE(got.has_value()) << path << ": " << got.error().message();
    EXPECT_EQ(got->status, 200) << path;
    EXPECT_EQ(got->body.view(), "here") << path;
  }
  // Every request the server saw was a GET (the server answers only GET).
  EXPECT_EQ(server_.request_paths().size(), 12u);
}

TEST_F(HttpClientTest, AtMostTenRedirects) {
  std::map<std::string, Answer> routes = {{"/hop11", {200, "end"}}};
  // The chain runs /hop0, /hop1, … /hop11. From /hop1 the answer comes after ten redirects, which
  // is kMaxRedirects; from /hop0 it would take eleven.
  for (int i = 0; i < 11; ++i) routes["/hop" + std::to_string(i)] = redirect(302, "/hop" + std::to_string(i + 1));
  server_.set_routes(routes);
  auto ten = client_.get(url("/hop1"), 1000);
  ASSERT_TRUE(ten.has_value()) << ten.error().message();
  EXPECT_EQ(ten->body.view(), "end");
  // The eleventh redirect is refused by libcurl, whose text becomes the error.
  auto eleven = client_.get(url("/hop0"), 1000);
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().message(), "Maximum (10) redirects followed");
}

TEST_F(HttpClientTest, RedirectsToOtherSchemesOrControlCharactersAreRefused) {
  // The file and ftp targets fall outside the redirect protocol list, and libcurl cannot parse the
  // ESC in /nul's Location.
  server_.set_routes({{"/file", redirect(302, "file:///etc/passwd")},
                      {"/ftp", redirect(301, "ftp://127.0.0.1/x")},
                      {"/nul", raw_answer("HTTP/1.1 302 Found\r\nLocation: /a\x1b[2Jb\r\nContent-Length: 0\r\n\r\n")}});
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"/file", "Protocol \"file\" not supported"},
           {"/ftp", "Protocol \"ftp\" not supported"},
           {"/nul", "redirect target URL could not be parsed"}}) {
    auto got = client_.get(url(path), 1000);
    ASSERT_FALSE(got.has_value()) << path << ": status " << got->status;
    EXPECT_THAT(got.error().message(), HasSubstr(text)) << path;
  }
  // One request per start path, so no redirect target was ever fetched.
  EXPECT_EQ(server_.request_paths().size(), 3u);
}

TEST_F(HttpClientTest, NeverFromHttpsToHttp) {
  store_test::TempDir ca;
  // When no test CA can be made, the test is skipped rather than failed.
  if (!store_test::make_test_ca(ca.path())) GTEST_SKIP() << "openssl could not make a test certificate authority";
  // A second server speaking TLS with the certificate signed by that CA.
  store_test::StoreServer tls(std::make_pair((ca.path() / "server.pem").string(), (ca.path() / "server.key").string()));
  ASSERT_TRUE(tls.ok());
  const std::string https = "https://127.0.0.1:" + std::to_string(tls.port());
  tls.set_routes({{"/down", redirect(302, url("/plain"))},
                  {"/up-down", redirect(302, https + "/down")},
                  {"/same", redirect(307, "/secure")},
                  {"/secure", {200, "secure"}}});
  server_.set_routes({{"/plain", {200, "plain"}}, {"/up", redirect(302, https + "/secure")},
                      {"/up-and-down", redirect(302, https + "/down")}});
  // Only this client trusts the test CA, through ca_file.
  rm::HttpClientOptions options = bounded();
  options.ca_file = (ca.path() / "ca.pem").string();
  rm::HttpClient client(options);

  // Staying on https, and going from http up to https, are both allowed.
  for (const std::string& start : {https + "/same", url("/up")}) {
    auto got = client.get(start, 1000);
    ASSERT_TRUE(got.has_value()) << start << ": " << got.error().message();
    EXPECT_EQ(got->body.view(), "secure") << start;
  }
  // A step from https to http is refused in on_prerequest before the http request is sent, whether
  // it comes directly or after an earlier http hop.
  for (const std::string& start : {https + "/down", url("/up-and-down")}) {
    auto got = client.get(start, 1000);
    ASSERT_FALSE(got.has_value()) << start;
    EXPECT_EQ(got.error().message(), "refusing a redirect from https to http") << start;
  }
  // The plain server saw only the two requests that started there.
  EXPECT_THAT(server_.request_paths(), ::testing::ElementsAre("/up", "/up-and-down"));
}

// ---------------------------------------------------------------------------
// Cancellation

TEST_F(HttpClientTest, CancellationEndsAStalledRequestAtOnce) {
  // /stall sends nothing at all. /slow-body sends its headers and 3 of its 100 bytes, then stalls,
  // so cancellation is tested both before and inside a body.
  server_.set_routes({{"/stall", raw_answer("", "stall")},
                      {"/slow-body", raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", "stall")}});
  for (const char* path : {"/stall", "/slow-body"}) {
    std::atomic<bool> flag{false};
    rm::HttpClientOptions options;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // The flag ends the request; the twenty-second deadline only keeps a broken test from hanging.
    options.cancelled = [&flag, deadline] { return flag.load() || Clock::now() > deadline; };
    rm::HttpClient client(options);
    Clock::time_point pressed;
    // The callback records when the flag was set, so the check below measures from that moment.
    std::thread press = store_test::press_when_asked(server_, path, [&] {
      pressed = Clock::now();
      flag = true;
    });
    auto got = client.get(url(path), 1000);
    const auto ended = Clock::now();
    press.join();
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().message(), "request cancelled") << path;
    // The client asks at least every kCancelPollMillis (100 ms), so one second leaves ample
    // margin.
    EXPECT_LT(ended - pressed, std::chrono::seconds(1)) << path;
  }
}

TEST_F(HttpClientTest, AlreadyCancelledSendsNothing) {
  server_.set_routes({{"/a", {200, "ok"}}});
  rm::HttpClientOptions options;
  // The predicate is already true at the loop's first check, before curl_multi_perform ever runs,
  // so nothing reaches the server.
  options.cancelled = [] { return true; };
  rm::HttpClient client(options);
  auto got = client.get(url("/a"), 1000);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "request cancelled");
  EXPECT_TRUE(server_.request_paths().empty());
}

}  // namespace
