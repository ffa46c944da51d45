/*
 * Tests the JSON writer with in-memory and failing sinks. It covers comma placement across nesting
 * and escaping checked by reading back with the reader. It also covers tiny buffers with raw
 * separators, and the first sink error stopping all later output.
 */
#include "platform/json/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/json/reader.hpp"

namespace platform::json {
namespace {

TEST(JsonWriter, CompactObjectsArraysAndCommas) {
  std::string out;
  StringSink sink(out);
  Writer w(sink);
  w.begin_object()
      .key("total")
      .u64(12000)
      .key("max")
      .u64(18446744073709551615ULL)
      .key("labels")
      .begin_array()
      .string("Name")
      .string("Email")
      .end_array()
      .key("empty")
      .begin_object()
      .end_object()
      .key("list")
      .begin_array()
      .begin_object()
      .key("a")
      .boolean(true)
      .end_object()
      .begin_object()
      .key("b")
      .boolean(false)
      .end_object()
      .end_array()
      .key("n")
      .null()
      .end_object();
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(out,
            R"({"total":12000,"max":18446744073709551615,"labels":["Name","Email"],"empty":{},)"
            R"("list":[{"a":true},{"b":false}],"n":null})");
}

// Each case is also parsed by from_text, so escaped output must decode to the exact input bytes,
// including NUL and 0x7f.
TEST(JsonWriter, EscapesExactlyQuotesBackslashAndControls) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\t\tu\x01", R"("q\"b\\t\tu\u0001")"},
      {"a/b \xc3\xa9", "\"a/b \xc3\xa9\""},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string_view("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\x0b\x1b", R"("\u000b\u001b")"},
  };
  for (const auto& c : cases) {
    std::string out;
    StringSink sink(out);
    Writer w(sink);
    w.string(c.in);
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(out, c.out);
    // What we write, our reader reads back unchanged.
    auto back = from_text<std::string>(out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.in);
  }
}

TEST(JsonWriter, RawBytesBetweenRecords) {
  std::string out;
  StringSink sink(out);
  // With capacity 4 almost every put drains, so the records cross many sink writes.
  Writer w(sink, 4);  // tiny buffer: many drains
  for (int i = 0; i < 3; ++i) {
    w.begin_object().key("id").string(std::to_string(i)).end_object().raw("\n");
  }
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(out, "{\"id\":\"0\"}\n{\"id\":\"1\"}\n{\"id\":\"2\"}\n");
}

class FailingSink : public ByteSink {
 public:
  explicit FailingSink(std::size_t allow) : allow_(allow) {}
  // A write larger than the remaining allowance is rejected whole, and nothing of it is appended.
  platform::Result<void> write(const char* data, std::size_t size) override {
    ++calls;
    if (size > allow_) return platform::fail(platform::Error::io(IoKind::StorageFull, "no space"));
    written.append(data, size);
    allow_ -= size;
    return {};
  }
  std::string written;
  int calls = 0;

 private:
  std::size_t allow_;
};

TEST(JsonWriter, FirstWriteErrorStopsAndIsReturned) {
  FailingSink sink(20);
  // Trace with an 8-byte buffer: the opening brace and key make 6 bytes, and the 10-byte string
  // brings 16, which drains and leaves 4 allowed. The comma and 7-byte "more" key then make 8,
  // which exceeds 4 and fails the second write.
  Writer w(sink, 8);
  w.begin_object().key("id").string("abcdefgh").key("more").u64(1).end_object();
  auto r = w.flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no space");
  EXPECT_EQ(sink.calls, 2);  // nothing is sent after the failure
  EXPECT_EQ(sink.written, "{\"id\":\"abcdefgh\"");
  // After the failure, writing and flushing send nothing more, so calls stays 2.
  EXPECT_FALSE(w.string("x").flush());
  EXPECT_EQ(sink.calls, 2);
}

TEST(JsonWriter, FullDeviceGivesTheSystemError) {
  // Writes to /dev/full fail with ENOSPC, which the test expects to surface as StorageFull with
  // the raw errno kept.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  FdSink sink(fd);
  Writer w(sink);
  w.begin_object().key("a").u64(1).end_object();
  auto r = w.flush();
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_kind(), IoKind::StorageFull);
  EXPECT_EQ(r.error().os_error(), ENOSPC);
}

}  // namespace
}  // namespace platform::json
