// The page locator's queries, asked of files from the test writer without
// reading a row: whether a chunk's page headers add up to its row group,
// where the offset index places the page after a given one, and what the
// page headers after a resume point say of it.
#include "platform/parquet/page_locator.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/parquet/column_chunk.hpp"
#include "platform/parquet/test_writer.hpp"

namespace platform::parquet {
namespace {

using namespace forge;

// Column 0 (`id`) of row group 0 of a file, where the reader locates it,
// and the offsets of its pages' headers.
class IdChunk {
 public:
  IdChunk(const Chunk& ids, std::int64_t rows) : tmp_(build_file(kOptionalId, {Group{{ids}, rows}})) {
    auto file = File::open(tmp_.path());
    EXPECT_TRUE(file.has_value());
    if (!file) return;
    file_.emplace(*std::move(file));
    auto reader = ParquetReader::open(tmp_.path());
    EXPECT_TRUE(reader.has_value());
    if (!reader) return;
    const RowGroup& rg = (*reader)->metadata().row_groups[0];
    auto chunks = locate_chunks(rg, 0, rg.columns.size(), file_->size());
    EXPECT_TRUE(chunks.has_value());
    if (!chunks) return;
    chunk_ = (*chunks)[0];
    std::uint64_t at = chunk_.begin;
    for (const Page& p : ids.pages) {
      offsets.push_back(at);
      at += page_header(p).size() + p.body.size();
    }
    EXPECT_EQ(at, chunk_.end);
  }

  PageLocator locator() const { return PageLocator(*file_, chunk_, false); }
  const ChunkInfo& info() const { return chunk_; }

  std::vector<std::uint64_t> offsets;

 private:
  static inline const std::vector<Elem> kOptionalId{{"schema", -1, 0, 1}, {"id", kByteArray, kOptional, 0, kUtf8}};
  TempFile tmp_;
  std::optional<File> file_;
  ChunkInfo chunk_;
};

Page ids_page(std::int64_t first, std::int64_t n) {
  std::vector<std::string> ids;
  for (std::int64_t i = first; i < first + n; ++i) ids.push_back("r" + std::to_string(i));
  Raw body = cat({levels(std::vector<int>(static_cast<std::size_t>(n), 1), 1), strings(ids)});
  Page p = v1_page(body, n);
  p.first_row = first;
  return p;
}

// Three pages of 2, 3 and 1 rows.
Chunk three_pages() { return chunk({"id"}, kByteArray, {ids_page(0, 2), ids_page(2, 3), ids_page(5, 1)}); }

TEST(PageLocator, ChunkWhosePagesAddUpToItsRowGroup) {
  IdChunk c(three_pages(), 6);
  PageLocator loc = c.locator();
  EXPECT_TRUE(loc.check_chunk().has_value());
  EXPECT_FALSE(loc.chunk_refuted());
  EXPECT_TRUE(loc.offset_index().empty());
}

// Pages of other levels than the footer counts refute the chunk: no resume
// point is taken in it.
TEST(PageLocator, ChunkWhosePagesDoNotAddUp) {
  Chunk ids = three_pages();
  ids.num_values = 7;
  IdChunk c(ids, 6);
  PageLocator loc = c.locator();
  auto r = loc.check_chunk();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "column chunk's pages do not add up to its row group");
  EXPECT_TRUE(loc.chunk_refuted());
  PagePlace damaged{c.offsets[0], c.offsets[1], 0, 2, true, false};
  EXPECT_FALSE(loc.resume_after(damaged, 0).has_value());
  EXPECT_TRUE(loc.check_chunk().has_value());  // the walk runs once
}

TEST(PageLocator, OffsetIndexPlacesTheNextPage) {
  Chunk ids = three_pages();
  ids.offset_index = true;
  IdChunk c(ids, 6);
  PageLocator loc = c.locator();
  ASSERT_EQ(loc.offset_index().size(), 3u);
  auto next = loc.next_in_offset_index(c.offsets[0], 0);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->offset, c.offsets[1]);
  EXPECT_EQ(next->row, 2);
  auto last = loc.next_in_offset_index(c.offsets[2], 5);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->offset, c.info().end);
  EXPECT_EQ(last->row, 6);
  // Not at the row the column has reached, or not a listed page.
  EXPECT_FALSE(loc.next_in_offset_index(c.offsets[1], 3).has_value());
  EXPECT_FALSE(loc.next_in_offset_index(c.offsets[1] + 1, 2).has_value());
  EXPECT_TRUE(loc.indexed_at(c.offsets[2], 5));
  EXPECT_FALSE(loc.indexed_at(c.offsets[2], 4));
  EXPECT_FALSE(loc.indexed_at(c.offsets[2] - 1, 5));
}

// An index whose pages are not in file order contradicts itself and is
// not used.
TEST(PageLocator, OffsetIndexOutOfFileOrderIsNotUsed) {
  Chunk ids = three_pages();
  ids.offset_index = true;
  ids.pages[0].indexed_at_page = 1;
  ids.pages[1].indexed_at_page = 0;
  IdChunk c(ids, 6);
  PageLocator loc = c.locator();
  EXPECT_TRUE(loc.offset_index().empty());
  EXPECT_FALSE(loc.next_in_offset_index(c.offsets[1], 0).has_value());
}

// The headers after a point confirm it when they tell rows up to the row
// group's last row exactly, contradict it when they tell more, and leave
// it unconfirmed when one cannot be read.
TEST(PageLocator, PageHeadersAfterAResumePoint) {
  {
    IdChunk c(three_pages(), 6);
    PageLocator loc = c.locator();
    EXPECT_EQ(loc.pages_agree({c.offsets[1], 2}), PageLocator::Agreement::Confirmed);
    EXPECT_EQ(loc.pages_agree({c.offsets[2], 5}), PageLocator::Agreement::Confirmed);
    EXPECT_EQ(loc.pages_agree({c.offsets[1], 3}), PageLocator::Agreement::Contradicted);
    EXPECT_EQ(loc.pages_agree({c.offsets[1], 1}), PageLocator::Agreement::Contradicted);
    // A damaged page whose header and the pages after it agree on its rows.
    PagePlace damaged{c.offsets[0], c.offsets[1], 0, 2, true, true};
    auto p = loc.resume_after(damaged, 0);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->offset, c.offsets[1]);
    EXPECT_EQ(p->row, 2);
    EXPECT_FALSE(p->from_index);
    // One that claims a row more: the pages after it tell too many rows.
    damaged.rows = 3;
    EXPECT_FALSE(loc.resume_after(damaged, 0).has_value());
  }
  Chunk garbled = three_pages();
  garbled.pages[2].garbled_header = true;
  IdChunk c(garbled, 6);
  PageLocator loc = c.locator();
  EXPECT_EQ(loc.pages_agree({c.offsets[1], 2}), PageLocator::Agreement::Unconfirmed);
}

// Index pages pass as pages of no rows where the chunk adds up with them
// so; a data page whose kind reads as an index page leaves the chunk's
// levels short, and every index page of it is then a damaged page (which
// the walk does not count against the chunk).
TEST(PageLocator, IndexPagesHoldNoRowsWhereTheChunkAddsUp) {
  Chunk ids = chunk({"id"}, kByteArray, {ids_page(0, 2), index_page(), ids_page(2, 3), ids_page(5, 1)});
  {
    IdChunk c(ids, 6);
    PageLocator loc = c.locator();
    EXPECT_TRUE(loc.check_chunk().has_value());
    EXPECT_TRUE(loc.passes_index_pages());
    EXPECT_EQ(loc.pages_agree({c.offsets[1], 2}), PageLocator::Agreement::Confirmed);
  }
  ids.pages[2].type = PageType::IndexPage;  // its levels stay in the footer
  IdChunk c(ids, 6);
  PageLocator loc = c.locator();
  EXPECT_TRUE(loc.check_chunk().has_value());
  EXPECT_FALSE(loc.chunk_refuted());
  EXPECT_FALSE(loc.passes_index_pages());
  EXPECT_EQ(loc.pages_agree({c.offsets[1], 2}), PageLocator::Agreement::Unconfirmed);
}

}  // namespace
}  // namespace platform::parquet
