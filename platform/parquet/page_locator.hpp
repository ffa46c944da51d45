// Where the pages of one column chunk lie and which rows they begin with,
// as the file itself tells: the chunk's offset index, its page headers
// walked without reading the pages, and the pages that reading has entered.
//
// The page locator answers what going on after a damaged page asks: do the
// chunk's page headers add up to its row group (check_chunk), where does
// the page after a damaged one lie and which row does it begin with
// (next_in_offset_index, resume_after), does the rest of the chunk bear
// that out (pages_agree), and, once the offset index has placed a jump,
// is every page read where the index lists it (check_indexed). The queries
// read only page headers and the index, never values, so a test can ask
// them of any file.
//
// Internal to the reader (and its tests).
//
// Thread-safety: one thread at a time (it reads the file, and keeps the
// offset index and the walks it has read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/parquet/column_chunk.hpp"
#include "platform/parquet/format.hpp"

namespace platform::parquet {

// Most page headers one column chunk's locator walks to check resume points
// after damaged pages (and its chunk before the first page, on its own).
constexpr std::size_t kMaxWalk = std::size_t{1} << 18;

// A page to go on from after a damaged one: its header's offset and the
// first row that begins in it.
struct ResumePoint {
  std::uint64_t offset = 0;
  std::int64_t row = 0;
  bool from_index = false;  // placed by the chunk's offset index
};

// What is known of a page's place in its chunk.
struct PagePlace {
  std::uint64_t offset = 0;          // of its header
  std::uint64_t next = 0;            // of the next page's header; 0 until known
  std::int64_t rows_before = 0;      // rows begun in the chunk before it
  std::optional<std::int64_t> rows;  // rows begun in it, once known
  std::optional<bool> aligned;       // whether its first level begins a row
  bool rows_by_header_alone = false; // rows known from a v1 header's count only
};

class PageLocator {
 public:
  // `list`: the chunk is a list column's (a v1 page header does not tell
  // its rows, its levels do).
  PageLocator(const File& file, const ChunkInfo& chunk, bool list) : file_(file), chunk_(chunk), list_(list) {}
  PageLocator(const PageLocator&) = delete;
  PageLocator& operator=(const PageLocator&) = delete;

  // --- The header walk.

  // Walks the chunk's page headers once, before its first page is read:
  // fails when they do not add up to the row group (the chunk is then
  // refuted, and no resume point is taken in it). Later calls succeed.
  Result<void> check_chunk();
  bool chunk_refuted() const { return check_ == ChunkCheck::Refuted; }
  // Whether the chunk's index pages pass as pages of no rows: where its
  // walk adds up with them counted so (else they are damaged pages).
  bool passes_index_pages() const { return index_pages_ == IndexPages::NoRows; }

  enum class Agreement { Contradicted, Unconfirmed, Confirmed };
  // What the page headers from `p` to the end of the chunk say of it.
  Agreement pages_agree(const ResumePoint& p);

  // What a page header says of the page's levels and rows: false for a
  // page that reading would find damaged by its header alone.
  bool header_counts(const PageHeader& h, bool first, bool& data, std::int64_t& levels,
                     std::optional<std::int64_t>& rows) const;

  // --- The offset index.

  // The chunk's offset index, read on first use; empty when the chunk has
  // none, or one that cannot be read or contradicts itself.
  const std::vector<PageLocation>& offset_index();
  // The page after the one at `offset` (whose first row is `rows_before`)
  // as the offset index places it.
  std::optional<ResumePoint> next_in_offset_index(std::uint64_t offset, std::int64_t rows_before);
  // Whether the offset index lists a page at `offset` whose first row is `row`.
  bool indexed_at(std::uint64_t offset, std::int64_t row);

  // From a jump that the offset index placed on, the rows read are numbered
  // by the index, and every page entered must be where the index lists it.
  void number_by_offset_index() { numbering_ = Numbering::ByOffsetIndex; }
  Result<void> check_indexed(const PagePlace& page, std::int64_t rows);

  // --- Resume points.

  // Whether a page is known to begin a row.
  bool starts_row(const PagePlace& page);
  // The page to go on from after the damaged `page`, when everything known
  // agrees on it; `reached` is the row the column has reached (or the first
  // row given up, when later).
  std::optional<ResumePoint> resume_after(const PagePlace& page, std::int64_t reached);
  // Records a page entered that begins a row, as a point to go back to.
  void note_row_start(const PagePlace& page);
  // The last page seen that begins a row at or before `row`.
  std::optional<ResumePoint> row_start_at_or_before(std::int64_t row) const;

 private:
  enum class ChunkCheck {
    Pending,  // not walked yet
    Done,     // walked: nothing found at odds (or the walk stopped without a verdict)
    Refuted,  // its page headers do not add up to the row group
  };
  enum class IndexPages {
    Damaged,  // taken for damaged pages (data pages whose kind is damaged)
    NoRows,   // passed as pages of no rows: the chunk adds up with them so
  };
  enum class Numbering {
    ByPages,        // the rows read are numbered by the pages read
    ByOffsetIndex,  // by the offset index, which placed a jump
  };

  std::optional<std::size_t> index_entry(std::uint64_t offset);
  void walk_pages(std::uint64_t offset);
  bool peek_header(std::uint64_t offset, PageHeader& h, std::size_t& len);

  const File& file_;
  ChunkInfo chunk_;
  bool list_;
  ChunkCheck check_ = ChunkCheck::Pending;
  IndexPages index_pages_ = IndexPages::Damaged;
  Numbering numbering_ = Numbering::ByPages;
  std::vector<ResumePoint> restarts_;  // pages seen that begin a row, in file order
  std::optional<std::vector<PageLocation>> offset_index_;
  // Page headers walked from a resume point to the end of the chunk.
  struct WalkedPage {
    std::uint64_t offset = 0;
    std::optional<std::int64_t> rows;  // rows the page holds, when its header tells
    bool data = false;                 // a data page
    // Of the pages from this one on: the rows they tell before the first
    // that does not, and whether all of them to the chunk's end tell them.
    std::int64_t told = 0;
    bool to_end = false;
  };
  std::vector<WalkedPage> walk_;
  std::size_t walked_ = 0;  // headers read by the walks
  Bytes walk_buf_;
};

}  // namespace platform::parquet
