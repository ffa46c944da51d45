/*
 * Tests the JSON Lines stream end to end: each case writes content to a file in a temporary
 * directory, reads it through stream_jsonl into Rec values, and compares the records and the log
 * events captured meanwhile. Parameterized cases run lines against a lowered limit of 32 bytes.
 * Cancellation tests read from a device or from a pipe fed by a writer thread while another thread
 * sets a shared flag. They check that the read ends within the grace time plus a margin, and that
 * a record within reach still arrives. A last test covers is_blank directly.
 */
#include "core/src/dataset/jsonl.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/log/log.hpp"
#include "tests/support/files.hpp"

namespace quorvane_marrowgate_core::dataset {
namespace {

using platform::log::Level;

// Same shape as the program's input record.
struct Rec {
  std::string id;
  std::vector<float> embedding;
  bool operator==(const Rec&) const = default;
  // Both fields are required: a line without either fails to parse.
  static auto json_record() {
    namespace json = platform::json;
    return json::record<Rec>("InputEmbedding", json::required("id", &Rec::id),
                             json::required("embedding", &Rec::embedding));
  }
};

class JsonlTest : public ::testing::Test {
 protected:
  // Every call writes the same file, overwriting the last content.
  std::string write(std::string_view content) {
    std::string path = (dir_ / "in.jsonl").string();
    qmg_test::write_file(path, content);
    return path;
  }

  // Drains the stream until next() returns nothing.
  static std::vector<Rec> collect(platform::BoxStream<Rec>& s) {
    std::vector<Rec> out;
    while (auto r = s->next()) out.push_back(std::move(*r));
    return out;
  }

  std::vector<Rec> read_all(std::string_view content) {
    auto s = stream_jsonl<Rec>(write(content));
    EXPECT_TRUE(s);
    return collect(*s);
  }

  // Declared before dir_ so that it exists when dir_ takes its path.
  const qmg_test::TempDir tmp_{"jsonl"};
  const std::filesystem::path dir_ = tmp_.path();
};

TEST_F(JsonlTest, LfAndCrLfReadTheSame) {
  platform::log::ScopedCapture cap;
  std::vector<Rec> want = {{"a", {1, 2}}, {"b", {}}, {"c", {0.5f}}};
  // The last record has no line end and still counts.
  EXPECT_EQ(read_all("{\"id\":\"a\",\"embedding\":[1,2]}\n{\"id\":\"b\",\"embedding\":[]}\n"
                     "{\"id\":\"c\",\"embedding\":[0.5]}"),
            want);
  // Every line ends in CR LF here, the last one included.
  EXPECT_EQ(read_all("{\"id\":\"a\",\"embedding\":[1,2]}\r\n{\"id\":\"b\",\"embedding\":[]}\r\n"
                     "{\"id\":\"c\",\"embedding\":[0.5]}\r\n"),
            want);
  EXPECT_TRUE(cap.events().empty());
}

TEST_F(JsonlTest, BlankLinesAreSkippedSilentlyButCounted) {
  platform::log::ScopedCapture cap;
  auto recs = read_all(
      "\n"
      "   \t \n"
      "\xe3\x80\x80\xc2\xa0\r\n"  // ideographic space, no-break space
      "{\"id\":\"x\",\"embedding\":[1]}\n"
      "{bad\n");
  EXPECT_EQ(recs, (std::vector<Rec>{{"x", {1}}}));
  EXPECT_EQ(cap.messages(Level::Warn),
            (std::vector<std::string>{"Skipping line 5: failed to parse JSON - key must be a string at line 1 column 2"}));
}

TEST_F(JsonlTest, MalformedLineIsLoggedWithItsNumberAndContent) {
  platform::log::ScopedCapture cap;
  auto recs = read_all(
      "{\"id\":\"a\",\"embedding\":[1]}\n"
      "[\"b\", [1.0, 2.0]]\n"
      "{\"id\":\"c\"}\n"
      "{\"id\":\"d\",\"embedding\":[]} {\"id\":\"e\",\"embedding\":[]}\n"
      "{\"id\":\"f\",\"embedding\":[3],\"text\":\"ignored\"}\n");
  // The array form maps onto the fields in order, and an unknown key is ignored; a missing field
  // and a second value on one line are each a parse failure.
  EXPECT_EQ(recs, (std::vector<Rec>{{"a", {1}}, {"b", {1, 2}}, {"f", {3}}}));
  const std::vector<platform::log::CapturedEvent> want = {
      {Level::Warn, "quorvane_marrowgate_core::dataset",
       "Skipping line 3: failed to parse JSON - missing field `embedding` at line 1 column 10"},
      {Level::Debug, "quorvane_marrowgate_core::dataset", "Failed line content: {\"id\":\"c\"}"},
      {Level::Warn, "quorvane_marrowgate_core::dataset",
       "Skipping line 4: failed to parse JSON - trailing characters at line 1 column 27"},
      {Level::Debug, "quorvane_marrowgate_core::dataset",
       "Failed line content: {\"id\":\"d\",\"embedding\":[]} {\"id\":\"e\",\"embedding\":[]}"},
  };
  EXPECT_EQ(cap.events(), want);
}

// A failed line is echoed as the console may show it: its control
// characters escaped, and cut to 256 bytes on a whole character + "...".
TEST_F(JsonlTest, FailedLineContentIsEscapedAndBounded) {
  struct Case {
    const char* what;
    std::string line;
    std::string shown;
  };
  // A two-byte UTF-8 sequence, used to test cutting on whole characters.
  const std::string e = "\xC3\xA9";
  const Case cases[] = {
      {"ordinary", "{\"id\":\"c\"}", "{\"id\":\"c\"}"},
      {"window title", "{\"id\":\"\x1b]0;owned\x07\",\"embedding\":[1]}",
       "{\"id\":\"\\u{1b}]0;owned\\u{7}\",\"embedding\":[1]}"},
      {"clear screen", "\x1b[2J\x1b[H{}", "\\u{1b}[2J\\u{1b}[H{}"},
      {"carriage return inside the line", "{\"id\":\"a\rSkipping line 9\"}", "{\"id\":\"a\\rSkipping line 9\"}"},
      {"C1 introducer and DEL", "\xC2\x9B" "31m\x7f", "\\u{9b}31m\\u{7f}"},
      {"UTF-8, quotes and backslashes stay", "{\"caf" + e + "\\\\\"", "{\"caf" + e + "\\\\\""},
      {"exactly 256 bytes", "[" + std::string(255, 'x'), "[" + std::string(255, 'x')},
      {"longer", "[" + std::string(300, 'x'), "[" + std::string(255, 'x') + "..."},
      {"a character across byte 256", "[" + std::string(254, 'x') + e + "tail",
       "[" + std::string(254, 'x') + "..."},
      {"cut first, then escaped", "[" + std::string(250, 'x') + std::string(20, '\x1b'),
       "[" + std::string(250, 'x') + "\\u{1b}\\u{1b}\\u{1b}\\u{1b}\\u{1b}..."},
  };
  for (const Case& c : cases) {
    platform::log::ScopedCapture cap;
    // No case is a valid record, so each gives no record, one WARN and one DEBUG.
    EXPECT_TRUE(read_all(c.line + "\n").empty()) << c.what;
    EXPECT_EQ(cap.messages(Level::Debug), (std::vector<std::string>{"Failed line content: " + c.shown})) << c.what;
    ASSERT_EQ(cap.messages(Level::Warn).size(), 1u) << c.what;
    EXPECT_TRUE(cap.messages(Level::Warn)[0].starts_with("Skipping line 1: failed to parse JSON - ")) << c.what;
  }
}

TEST_F(JsonlTest, TrailingSpacesTabsAndCarriageReturnsAreAllowed) {
  platform::log::ScopedCapture cap;
  // Only the CR just before the LF is dropped; the other spaces, tab and CR are left to the JSON
  // reader, which accepts them after the value. The last line ends in a bare CR and no LF.
  auto recs = read_all("  {\"id\":\"a\",\"embedding\":[1]} \t\r\r\n{\"id\":\"b\",\"embedding\":[2]}\r");
  EXPECT_EQ(recs, (std::vector<Rec>{{"a", {1}}, {"b", {2}}}));
  EXPECT_TRUE(cap.events().empty());
}

TEST_F(JsonlTest, InvalidUtf8LineIsAnUnreadableLine) {
  platform::log::ScopedCapture cap;
  auto recs = read_all("{\"id\":\"a\",\"embedding\":[1]}\n{\"id\":\"\xff\",\"embedding\":[]}\n{\"id\":\"c\",\"embedding\":[]}\n");
  EXPECT_EQ(recs, (std::vector<Rec>{{"a", {1}}, {"c", {}}}));
  EXPECT_EQ(cap.messages(Level::Error),
            (std::vector<std::string>{"Failed to read line 2: stream did not contain valid UTF-8"}));
  EXPECT_TRUE(cap.messages(Level::Warn).empty());
}

TEST_F(JsonlTest, EscapesUnderUnknownKeysAreCheckedLikeReadOnes) {
  platform::log::ScopedCapture cap;
  auto recs = read_all(
      "{\"id\":\"a\",\"embedding\":[],\"text\":\"\\ud800\"}\n"
      "{\"id\":\"b\",\"embedding\":[],\"meta\":{\"\\udc00\":1}}\n"
      "{\"id\":\"c\",\"embedding\":[],\"text\":\"\\ud83d\\ude00\"}\n");
  // Escapes are checked under keys the record does not read as well: a lone surrogate fails the
  // line, a proper pair passes.
  EXPECT_EQ(recs, (std::vector<Rec>{{"c", {}}}));
  EXPECT_EQ(cap.messages(Level::Warn),
            (std::vector<std::string>{
                "Skipping line 1: failed to parse JSON - unexpected end of hex escape at line 1 column 40",
                "Skipping line 2: failed to parse JSON - lone leading surrogate in hex escape at line 1 column 40"}));
}

TEST_F(JsonlTest, LinesLongerThanTheBuffer) {
  std::string id(20000, 'x');
  // About 20000 bytes of id plus the numbers: several times the 8192-byte buffer.
  std::string line = "{\"id\":\"" + id + "\",\"embedding\":[";
  for (int i = 0; i < 3000; ++i) line += (i ? ",0.25" : "0.25");
  line += "]}";
  // The second copy has no LF and ends at the end of the file.
  auto recs = read_all(line + "\n" + line);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].id, id);
  EXPECT_EQ(recs[1].embedding.size(), 3000u);
}

TEST_F(JsonlTest, EmptyFileGivesEmptyStream) {
  platform::log::ScopedCapture cap;
  EXPECT_TRUE(read_all("").empty());
  EXPECT_TRUE(cap.events().empty());
}

TEST_F(JsonlTest, MissingFileFailsToOpen) {
  auto s = stream_jsonl<Rec>((dir_ / "nope.jsonl").string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Failed to open file");
  ASSERT_NE(s.error().cause(), nullptr);
  // The cause carries the system error text and its kind.
  EXPECT_EQ(s.error().cause()->message(), "No such file or directory (os error 2)");
  EXPECT_EQ(s.error().cause()->io_kind(), platform::IoKind::NotFound);
}

TEST_F(JsonlTest, DirectoryLogsOneReadErrorAndEnds) {
  platform::log::ScopedCapture cap;
  auto s = stream_jsonl<Rec>(dir_.string());
  ASSERT_TRUE(s);
  // The second call finds the stream done, so only one error is logged.
  EXPECT_FALSE((*s)->next());
  EXPECT_FALSE((*s)->next());
  EXPECT_EQ(cap.messages(Level::Error),
            (std::vector<std::string>{"Failed to read line 1: Is a directory (os error 21)"}));
}

TEST_F(JsonlTest, SkipAppliesTheSameRulesAndSizeHintIsUnknown) {
  platform::log::ScopedCapture cap;
  auto s = stream_jsonl<Rec>(write("{\"id\":\"a\",\"embedding\":[]}\nnope\n{\"id\":\"b\",\"embedding\":[]}\n"
                                   "{\"id\":\"c\",\"embedding\":[]}\n"));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->size_hint(), (platform::SizeHint{0, std::nullopt}));
  // skip(2) skips the records a and b, logging the bad line between them as next would.
  EXPECT_EQ((*s)->skip(2), 2u);
  EXPECT_EQ(cap.messages(Level::Warn),
            (std::vector<std::string>{"Skipping line 2: failed to parse JSON - expected ident at line 1 column 2"}));
  auto c = (*s)->next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "c");
  // Only c was left, so nothing more is skipped.
  EXPECT_EQ((*s)->skip(5), 0u);
}

// Lines against a lowered limit: a line of exactly the limit (its line end
// not counted) reads, a longer one is one WARN and nothing of it is kept,
// whatever it holds, and the next line reads.
constexpr std::size_t kLimit = 32;

std::string record_line(const std::string& id, std::size_t width = 0) {
  std::string line = "{\"id\":\"" + id + "\",\"embedding\":[1]}";
  // Pads with trailing spaces, which JSON allows after the value, to reach an exact length.
  if (line.size() < width) line.append(width - line.size(), ' ');
  return line;
}

struct LimitCase {
  const char* name;
  std::string content;
  std::vector<std::string> ids;
  std::vector<std::string> warns;
  // Names the case in test output.
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class LineLimitTest : public JsonlTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LineLimitTest, LongLinesAreSkippedWithOneWarn) {
  const LimitCase& c = GetParam();
  platform::log::ScopedCapture cap;
  auto s = stream_jsonl<Rec>(write(c.content), {kLimit, {}});
  ASSERT_TRUE(s);
  std::vector<std::string> ids;
  for (const Rec& r : collect(*s)) ids.push_back(r.id);
  EXPECT_EQ(ids, c.ids);
  EXPECT_EQ(cap.messages(Level::Warn), c.warns);
  EXPECT_TRUE(cap.messages(Level::Error).empty());
}

std::string over(int line) { return "Skipping line " + std::to_string(line) + ": longer than 32 bytes"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, LineLimitTest,
    ::testing::Values(
        LimitCase{"AtTheLimit", record_line("a", 32) + "\n" + record_line("b") + "\n", {"a", "b"}, {}},
        LimitCase{"OneByteOver", record_line("a", 33) + "\n" + record_line("b") + "\n", {"b"}, {over(1)}},
        LimitCase{"CrLfIsNotCounted", record_line("a", 32) + "\r\n" + record_line("b") + "\r\n", {"a", "b"}, {}},
        LimitCase{"OneByteOverBeforeCrLf", record_line("a", 33) + "\r\n" + record_line("b") + "\r\n", {"b"},
                  {over(1)}},
        LimitCase{"LastLineWithoutLf", record_line("b") + "\n" + record_line("a", 32) + "\r", {"b"}, {over(2)}},
        LimitCase{"ManyBuffersLong", std::string(100000, 'x') + "\n" + record_line("b") + "\n" +
                                         std::string(3 * LineReader::kBufferSize, '\0'),
                  {"b"}, {over(1), over(3)}},
        LimitCase{"BlankOrNotUtf8", std::string(40, ' ') + "\n" + std::string(40, '\xff') + "\n" + record_line("c"),
                  {"c"}, {over(1), over(2)}},
        LimitCase{"NumbersGoOn", "\n" + std::string(33, '[') + "\n{bad\n" + record_line("d"), {"d"},
                  {over(2), "Skipping line 3: failed to parse JSON - key must be a string at line 1 column 2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A line buffer that a long line made large is let go before the next line.
TEST(LineReaderTest, LongLineBufferIsReleased) {
  const qmg_test::TempDir tmp("jsonl-release");
  const std::string path = (tmp.path() / "in.jsonl").string();
  // The first line alone is longer than kRetainedCapacity, so the line buffer grows past it.
  qmg_test::write_file(path, std::string(LineReader::kRetainedCapacity + 10, 'x') + "\nshort\n");
  auto fd = platform::io::open(path.c_str(), platform::io::OpenMode::Read);
  ASSERT_TRUE(fd);
  LineReader reader(*std::move(fd));
  std::string line;
  std::optional<platform::Error> error;
  ASSERT_EQ(reader.next(line, error), LineReader::Status::Line);
  EXPECT_EQ(line.size(), LineReader::kRetainedCapacity + 10);
  ASSERT_EQ(reader.next(line, error), LineReader::Status::Line);
  EXPECT_EQ(line, "short");
  // The next call swapped the large buffer away before reading "short".
  EXPECT_LE(line.capacity(), LineReader::kRetainedCapacity);
}

// Cancellation: a read that finds no record lets go within the grace time
// (and a little) of the test turning true.
class CancelFlag {
 public:
  // The lambda holds its own copy of the shared pointer, so the stream's test and set() on another
  // thread see one flag.
  Cancelled test() const {
    return [flag = flag_] { return flag->load(std::memory_order_relaxed); };
  }
  void set() {
    flag_->store(true, std::memory_order_relaxed);
    at_ = std::chrono::steady_clock::now();
  }
  // Time since set().
  std::chrono::milliseconds since() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at_);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point at_;
};

// The 500 ms grace plus a margin of 750 ms, so 1250 ms.
constexpr auto kLetGo = kCancelGrace + std::chrono::milliseconds(750);

// Reads `path` until the stream ends, setting the flag after 100 ms; the
// stream must end within kLetGo of that, with no record.
void expect_let_go(const std::string& path) {
  CancelFlag flag;
  auto s = stream_jsonl<Rec>(path, {kMaxLineBytes, flag.test()});
  ASSERT_TRUE(s);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag.set();
  });
  // Blocks until the stream gives up; no input here ever yields a record.
  const std::optional<Rec> got = (*s)->next();
  const auto waited = flag.since();
  setter.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_LT(waited, kLetGo);
  // After a cancelled end, further calls also return nothing.
  EXPECT_FALSE((*s)->next().has_value());
}

// An endless run of NUL bytes with no LF: one line that never ends.
TEST(JsonlCancelTest, EndlessLineOfADeviceLetsGo) { expect_let_go("/dev/zero"); }

struct PipeCase {
  const char* name;
  std::string chunk;  // written again and again; empty: the writer stays silent
  friend void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }
};

class PipeCancelTest : public ::testing::TestWithParam<PipeCase> {};

TEST_P(PipeCancelTest, EndlessPipeLetsGo) {
  // Writes to a pipe whose reader has closed then fail with an error, which ends the writer loop,
  // instead of raising a signal.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<bool> stop{false};
  // The chunk is copied into the thread so that it does not refer to the parameter after the test.
  std::thread writer([&, chunk = GetParam().chunk] {
    while (!stop.load()) {
      // An empty chunk leaves the pipe open and silent, so the reader only wakes through its 50 ms
      // polls.
      if (chunk.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else if (::write(fds[1], chunk.data(), chunk.size()) < 0) {
        break;
      }
    }
  });
  // The stream opens its own descriptor on the pipe's read end through /dev/fd.
  expect_let_go("/dev/fd/" + std::to_string(fds[0]));
  stop = true;
  close(fds[0]);  // the stream's own descriptor is closed: the writer sees EPIPE
  writer.join();
  close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Inputs, PipeCancelTest,
                         ::testing::Values(PipeCase{"Silent", ""}, PipeCase{"BlankLines", std::string(4096, '\n')},
                                           PipeCase{"BadLines", [] {
                                                      std::string s;
                                                      for (int i = 0; i < 2048; ++i) s += "x\n";
                                                      return s;
                                                    }()},
                                           PipeCase{"NoLineEnd", std::string(65536, 'x')}),
                         [](const auto& info) { return std::string(info.param.name); });

// A record within reach when cancellation is seen is still read: the scan
// counts the record in hand when it finds the latch set.
TEST_F(JsonlTest, RecordsInReachAreReadAfterCancellation) {
  CancelFlag flag;
  // The flag is set before the stream opens, so the grace starts at the first read.
  flag.set();
  auto s = stream_jsonl<Rec>(write(record_line("a") + "\n\n" + record_line("b") + "\n"), {kMaxLineBytes, flag.test()});
  ASSERT_TRUE(s);
  std::vector<std::string> ids;
  for (const Rec& r : collect(*s)) ids.push_back(r.id);
  // The regular file is read well within the 500 ms grace, so both records come through, the blank
  // line between them included.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

// A pipe record that arrives after the flag is set, within the grace time,
// is read too.
TEST(JsonlCancelTest, PipeRecordArrivingWithinTheGraceIsRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  CancelFlag flag;
  auto s = stream_jsonl<Rec>("/dev/fd/" + std::to_string(fds[0]), {kMaxLineBytes, flag.test()});
  // The stream holds its own descriptor, so this one can be closed.
  close(fds[0]);
  ASSERT_TRUE(s);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag.set();
    // 150 ms after the flag: within the 500 ms grace.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const std::string line = record_line("late") + "\n";
    EXPECT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  });
  const std::optional<Rec> got = (*s)->next();
  writer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, "late");
  // The writer stays open, so this call waits until the grace is over and then ends.
  EXPECT_FALSE((*s)->next().has_value());
  EXPECT_LT(flag.since(), kLetGo);
  close(fds[1]);
}

TEST(IsBlank, UnicodeWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\x0b\x0c\r"));
  // Each sequence here is one of the multi-byte code points that unicode_space accepts.
  EXPECT_TRUE(is_blank("\xc2\x85\xe1\x9a\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xaf\xe2\x81\x9f"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xe2\x80\x8b"));  // zero-width space is not white space
}

}  // namespace
}  // namespace quorvane_marrowgate_core::dataset
