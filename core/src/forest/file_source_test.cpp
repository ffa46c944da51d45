// The buffered file and the gzip decoder beneath the labelling-model loader,
// on files written by the gzip tool (testdata/) and by zlib's gzip writer.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include "core/src/forest/file_source.hpp"
#include "tests/support/files.hpp"

using quorvane_marrowgate_core::forest::multi_label::BufferedFile;
using quorvane_marrowgate_core::forest::multi_label::GzipDecoder;

namespace {

using qmg_test::read_file;

// Decodes all of `path` with reads of `chunk` bytes.
platform::Result<std::string> gunzip(const std::string& path, std::size_t chunk = 8192) {
  // Any open or decode error comes back unchanged, and the loop ends only when read returns 0,
  // which is the end of the first gzip member.
  auto file = BufferedFile::open(path);
  if (!file) return std::unexpected(file.error());
  // The decoder borrows `*file`, which stays in scope for every read below.
  GzipDecoder dec(*file);
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = dec.read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

}  // namespace

// The file written by the gzip tool must inflate to exactly the plain test file.
TEST(ForestGzip, DecodesWhatTheGzipToolWrote) {
  auto text = gunzip("testdata/small.json.gz");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, read_file("testdata/small.json"));
  // Tiny reads give the same bytes.
  auto again = gunzip("testdata/small.json.gz", 3);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *text);
}

// Both files hold small.json's stream first; the data after that member is not decoded, so each
// gives small.json alone.
TEST(ForestGzip, OnlyTheFirstMemberIsDecoded) {
  for (const char* path : {"testdata/small_appended.json.gz", "testdata/small_two_members.json.gz"}) {
    auto text = gunzip(path);
    ASSERT_TRUE(text.has_value()) << path << ": " << text.error().message();
    EXPECT_EQ(*text, read_file("testdata/small.json")) << path;
  }
}

// A cut-short stream is an early end, a bad checksum is invalid data carrying zlib's message, and
// plain JSON fails the gzip header check as invalid data.
TEST(ForestGzip, DamagedStreamsFail) {
  auto truncated = gunzip("testdata/small_truncated.json.gz");
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().io_kind(), platform::IoKind::UnexpectedEof);

  auto bad_crc = gunzip("testdata/small_bad_crc.json.gz");
  ASSERT_FALSE(bad_crc.has_value());
  EXPECT_EQ(bad_crc.error().io_kind(), platform::IoKind::InvalidData);
  EXPECT_NE(bad_crc.error().message().find("incorrect data check"), std::string::npos)
      << bad_crc.error().message();

  auto not_gzip = gunzip("testdata/small.json");
  ASSERT_FALSE(not_gzip.has_value());
  EXPECT_EQ(not_gzip.error().io_kind(), platform::IoKind::InvalidData);
}

TEST(ForestGzip, LongStreamAcrossManyBuffers) {
  std::string text;
  // The product wraps in unsigned arithmetic before the modulo; for i = 1 it is 2654435761 %
  // 1000003 = 427799, so the text is varied and far longer than one 8192-byte buffer.
  for (int i = 0; i < 40000; ++i) text += std::to_string(i * 2654435761u % 1000003u) + ",";
  const qmg_test::TempFile file("", "forest-gzip");
  const char* path = file.path().c_str();
  // The mode string "wb6" writes with compression level 6.
  gzFile gz = gzopen(path, "wb6");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  gzclose(gz);
  // Reads of exactly kBufferSize bytes make the decoder refill the file's buffer many times.
  auto out = gunzip(path, 8192);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, text);
}

TEST(ForestBufferedFile, OpenErrorIsTheSystemsAndReadsAreBuffered) {
  auto missing = BufferedFile::open("testdata/no-such-file.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().io_kind(), platform::IoKind::NotFound);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  auto file = BufferedFile::open("testdata/small.json");
  ASSERT_TRUE(file.has_value());
  // The whole of small.json comes back from one fill, so it must be shorter than kBufferSize.
  auto first = file->fill_buf();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(first->data(), first->size()), read_file("testdata/small.json"));
  // A second fill without consuming returns the same bytes.
  auto second = file->fill_buf();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), first->size());
  // Consuming every buffered byte empties the buffer, so the next fill calls read(2) again, which
  // returns nothing at the end of the file.
  file->consume(second->size());
  auto end = file->fill_buf();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->empty());

  // Reading a directory fails with the system's error on the first fill.
  auto dir = BufferedFile::open("testdata");
  ASSERT_TRUE(dir.has_value());
  // Opening a directory read-only succeeds; the failure comes from the first read(2).
  auto bad = dir->fill_buf();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().io_kind(), platform::IoKind::IsADirectory);
}
