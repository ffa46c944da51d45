#include "platform/parquet/page_locator.hpp"

#include <algorithm>
#include <climits>

namespace platform::parquet {

// --- The header walk -------------------------------------------------------

// Before the chunk's first page is read, its page headers are walked once:
// the pages must follow one another to the chunk's end and hold the
// chunk's levels and (where their headers tell) at least the row group's
// rows. A chunk whose pages say otherwise cannot be numbered and is given
// up whole. A header that cannot be read ends the walk without a verdict:
// that page is a damaged one, dealt with when reading reaches it.
//
// Index pages hold no rows, and pass as such where the walk, counting them
// so, adds up exactly; past one, a walk that does not add up is no verdict
// on the chunk: the index page may be a data page whose kind is damaged,
// and reading takes it for a damaged page.
Result<void> PageLocator::check_chunk() {
  if (check_ != ChunkCheck::Pending) return {};
  check_ = ChunkCheck::Done;
  std::uint64_t offset = chunk_.begin;
  std::int64_t levels = 0;
  std::int64_t rows = 0;
  bool rows_told = true;    // by every page walked
  bool index_page = false;  // one was walked past
  auto bad = [this, &index_page]() -> Result<void> {
    if (index_page) return {};
    check_ = ChunkCheck::Refuted;
    return fail("column chunk's pages do not add up to its row group");
  };
  for (std::size_t n = 0; n < kMaxWalk; ++n) {
    if (offset == chunk_.end) {
      // Pages of more rows than the row group are read only as far as it
      // goes; fewer cannot be numbered.
      if (levels != chunk_.values || (rows_told && rows < chunk_.rows)) return bad();
      if (index_page) index_pages_ = IndexPages::NoRows;
      return {};
    }
    PageHeader h;
    std::size_t len = 0;
    if (!peek_header(offset, h, len)) return {};
    std::uint64_t body = offset + len;
    if (static_cast<std::uint64_t>(h.compressed_page_size) > chunk_.end - body) return bad();
    const std::uint64_t next = body + static_cast<std::uint64_t>(h.compressed_page_size);
    if (h.type == PageType::IndexPage) {
      index_page = true;
      offset = next;
      continue;
    }
    bool data;
    std::int64_t page_levels;
    std::optional<std::int64_t> page_rows;
    if (!header_counts(h, offset == chunk_.begin, data, page_levels, page_rows)) return {};
    levels += page_levels;
    if (page_rows) rows += *page_rows;
    else rows_told = false;
    if (levels > chunk_.values) return bad();
    offset = next;
  }
  return {};
}

// What the page headers from `p` to the end of the chunk say of the point:
// the rows they tell must not take the column past the row group's last
// row (Contradicted otherwise), and they confirm it when they follow one
// another from its offset to the chunk's end, every one of them tells its
// rows, and they end exactly at the row group's last row. The walk stops,
// leaving the point unconfirmed, at a header that cannot be read (a later
// damaged page, dealt with when it is reached). A point that the offset
// index placed is checked against the index page by page as reading goes
// on (check_indexed).
PageLocator::Agreement PageLocator::pages_agree(const ResumePoint& p) {
  // The walk of an earlier resume point serves when it passed this one.
  auto at = std::lower_bound(walk_.begin(), walk_.end(), p.offset,
                             [](const WalkedPage& w, std::uint64_t off) { return w.offset < off; });
  if (at == walk_.end() || at->offset != p.offset) {
    walk_pages(p.offset);
    if (walk_.empty()) return Agreement::Unconfirmed;
    at = walk_.begin();
  }
  if (at->told > chunk_.rows - p.row) return Agreement::Contradicted;
  if (!at->to_end) return Agreement::Unconfirmed;
  return p.row + at->told == chunk_.rows ? Agreement::Confirmed : Agreement::Contradicted;
}

// The header of the page at `offset` of the chunk and its length; false
// when none can be read there.
bool PageLocator::peek_header(std::uint64_t offset, PageHeader& h, std::size_t& len) {
  auto got = read_page_header(file_, offset, chunk_.end, 256, walk_buf_);
  if (!got) return false;
  h = got->header;
  len = got->length;
  return true;
}

// What a page header says of the page's levels and rows: false for a page
// that reading would find damaged by its header alone (a data page header
// without its counts, a dictionary page after the first page, an index
// page unless the chunk's walk passed it, a page of another kind). A flat
// column has one row per level; a v1 list page's
// rows are in its levels (rows stays empty); a dictionary page holds none.
bool PageLocator::header_counts(const PageHeader& h, bool first, bool& data, std::int64_t& levels,
                                 std::optional<std::int64_t>& rows) const {
  data = false;
  levels = 0;
  rows = 0;
  switch (h.type) {
    case PageType::DataPage:
      if (!h.data_page || h.data_page->num_values < 0) return false;
      data = true;
      levels = h.data_page->num_values;
      if (list_) rows.reset();
      else rows = levels;
      return true;
    case PageType::DataPageV2:
      if (!h.data_page_v2 || h.data_page_v2->num_values < 0 || h.data_page_v2->num_rows < 0) return false;
      data = true;
      levels = h.data_page_v2->num_values;
      rows = list_ ? h.data_page_v2->num_rows : h.data_page_v2->num_values;
      return true;
    case PageType::DictionaryPage:
      return first;
    case PageType::IndexPage:
      return index_pages_ == IndexPages::NoRows;
    default:
      return false;
  }
}

// Reads the page headers from `offset` on into walk_ (ending with an entry
// at the chunk's end when the headers reach it exactly), and what each
// entry's suffix tells. The walks of one cursor take at most kMaxWalk
// headers together, so that a file of many damaged pages costs no more.
void PageLocator::walk_pages(std::uint64_t offset) {
  walk_.clear();
  bool ended = false;
  while (walked_ < kMaxWalk) {
    if (offset == chunk_.end) {
      walk_.push_back({offset, 0, false, 0, true});
      ended = true;
      break;
    }
    PageHeader h;
    std::size_t len = 0;
    if (!peek_header(offset, h, len)) break;
    ++walked_;
    std::uint64_t body = offset + len;
    if (static_cast<std::uint64_t>(h.compressed_page_size) > chunk_.end - body) break;
    WalkedPage w{offset, 0, false, 0, false};
    std::int64_t levels;
    if (!header_counts(h, offset == chunk_.begin, w.data, levels, w.rows)) break;
    walk_.push_back(w);
    offset = body + static_cast<std::uint64_t>(h.compressed_page_size);
  }
  // From the back: the rows told up to the first page that does not tell
  // its rows, and whether every page to the chunk's end tells them.
  std::int64_t told = 0;
  bool to_end = ended;
  for (auto it = walk_.rbegin(); it != walk_.rend(); ++it) {
    if (it->data && !it->rows) {
      told = 0;
      to_end = false;
    } else if (it->rows) {
      told = std::min<std::int64_t>(told + *it->rows, INT64_MAX / 4);
    }
    it->told = told;
    it->to_end = to_end;
  }
}

// --- The offset index ------------------------------------------------------

// The chunk's offset index, read on first use; empty when the chunk has
// none or it cannot be read.
const std::vector<PageLocation>& PageLocator::offset_index() {
  if (!offset_index_) {
    offset_index_.emplace();
    auto at = chunk_.offset_index_offset;
    auto len = chunk_.offset_index_length;
    if (!at || !len || *at < 0 || *len <= 0 || static_cast<std::uint64_t>(*at) > file_.size() ||
        static_cast<std::uint64_t>(*len) > file_.size() - static_cast<std::uint64_t>(*at))
      return *offset_index_;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*len));
    if (!file_.read_at(static_cast<std::uint64_t>(*at), bytes.size(), bytes.data())) return *offset_index_;
    auto pages = decode_offset_index(bytes.data(), bytes.size());
    if (!pages) return *offset_index_;
    // An index whose pages are not in file order, one after the other from
    // row 0 on, contradicts itself and is not used.
    for (std::size_t i = 0; i < pages->size(); ++i) {
      const PageLocation& l = (*pages)[i];
      if (l.offset < 0 || l.first_row_index < 0) return *offset_index_;
      if (i > 0 && (l.offset <= (*pages)[i - 1].offset || l.first_row_index < (*pages)[i - 1].first_row_index))
        return *offset_index_;
    }
    offset_index_ = std::move(*pages);
  }
  return *offset_index_;
}

// The entry of the offset index for the page at `offset`, if it lists one.
// The index is in file order (offset_index() keeps no other), so the entry
// is found by bisection: a chunk of many damaged pages costs a search per
// page, not a walk of the index.
std::optional<std::size_t> PageLocator::index_entry(std::uint64_t offset) {
  const auto& pages = offset_index();
  auto at = std::lower_bound(pages.begin(), pages.end(), offset, [](const PageLocation& l, std::uint64_t off) {
    return static_cast<std::uint64_t>(l.offset) < off;
  });
  if (at == pages.end() || static_cast<std::uint64_t>(at->offset) != offset) return std::nullopt;
  return static_cast<std::size_t>(at - pages.begin());
}

// The page after the one at `offset` as the offset index places it, when
// the index lists that page at the row the column has reached there and
// its size ends it where the next listed page (or the chunk) begins.
std::optional<ResumePoint> PageLocator::next_in_offset_index(std::uint64_t offset, std::int64_t rows_before) {
  auto i = index_entry(offset);
  if (!i) return std::nullopt;
  const auto& pages = *offset_index_;
  if (pages[*i].first_row_index != rows_before || pages[*i].compressed_page_size <= 0) return std::nullopt;
  std::uint64_t end = offset + static_cast<std::uint64_t>(pages[*i].compressed_page_size);
  ResumePoint next = *i + 1 == pages.size() ? ResumePoint{chunk_.end, chunk_.rows}  // the last page
                                            : ResumePoint{static_cast<std::uint64_t>(pages[*i + 1].offset),
                                                          pages[*i + 1].first_row_index};
  if (end != next.offset) return std::nullopt;
  return next;
}

// Whether the offset index lists a page at `offset` whose first row is `row`.
bool PageLocator::indexed_at(std::uint64_t offset, std::int64_t row) {
  auto i = index_entry(offset);
  return i && (*offset_index_)[*i].first_row_index == row;
}

// After a jump that the offset index placed, every page must be where the
// index lists it, with the rows the index gives it: the rows read from
// there on are numbered by the index.
Result<void> PageLocator::check_indexed(const PagePlace& page, std::int64_t rows) {
  if (numbering_ == Numbering::ByPages) return {};
  auto i = index_entry(page.offset);
  const auto& pages = *offset_index_;
  if (!i || pages[*i].first_row_index != page.rows_before) return fail("page is not where the offset index places it");
  std::int64_t next = *i + 1 == pages.size() ? chunk_.rows : pages[*i + 1].first_row_index;
  if (next - pages[*i].first_row_index != rows) return fail("page holds other rows than the offset index gives it");
  return {};
}

// --- Resume points ---------------------------------------------------------

// Whether the page is known to begin a row. A list page that does not (or
// whose first level is not known) may hold the end of the row begun before
// it. Pages listed in an offset index begin rows.
bool PageLocator::starts_row(const PagePlace& page) {
  return !list_ || page.aligned.value_or(false) || indexed_at(page.offset, page.rows_before);
}

// The page after the damaged one and its first row: from the offset index
// when the chunk has one, else from the damaged page's header and levels.
// A point is taken only when it agrees with everything known: with the
// damaged page's offset, size and row count, with the row the column has
// reached, with the offset index, and with the pages that actually follow
// (see pages_agree). Otherwise nothing locates the next page, and the rest
// of the row group is given up.
std::optional<ResumePoint> PageLocator::resume_after(const PagePlace& page, std::int64_t reached) {
  if (check_ == ChunkCheck::Refuted) return std::nullopt;
  std::optional<ResumePoint> known;
  if (page.next != 0 && page.rows) known = ResumePoint{page.next, page.rows_before + *page.rows};
  std::optional<ResumePoint> p;
  const auto& pages = offset_index();
  if (!pages.empty()) {
    p = next_in_offset_index(page.offset, page.rows_before);
    if (!p) return std::nullopt;  // the index does not place the damaged page
    p->from_index = true;
    if (known && (p->offset != known->offset || p->row != known->row)) return std::nullopt;
    if (page.next != 0 && p->offset != page.next) return std::nullopt;
  } else {
    p = known;
  }
  if (!p || p->row <= reached || p->row > chunk_.rows || p->offset <= page.offset ||
      p->offset > chunk_.end || (p->offset == chunk_.end) != (p->row == chunk_.rows))
    return std::nullopt;
  Agreement agreement = pages_agree(*p);
  if (agreement == Agreement::Contradicted) return std::nullopt;
  // A v1 header alone counts a flat page's rows: without an offset index
  // to bear it out, only the pages after it can.
  if (!p->from_index && page.rows_by_header_alone && agreement != Agreement::Confirmed) return std::nullopt;
  return p;
}

void PageLocator::note_row_start(const PagePlace& page) {
  if (restarts_.empty() || restarts_.back().offset < page.offset) restarts_.push_back({page.offset, page.rows_before});
}

std::optional<ResumePoint> PageLocator::row_start_at_or_before(std::int64_t row) const {
  auto it = std::upper_bound(restarts_.begin(), restarts_.end(), row,
                             [](std::int64_t r, const ResumePoint& p) { return r < p.row; });
  if (it == restarts_.begin()) return std::nullopt;
  return *--it;
}

}  // namespace platform::parquet
