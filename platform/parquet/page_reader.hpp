// Reads the pages of one column chunk in file order: each page's header
// and bytes, decompressed within the reader's page budget; the chunk's
// dictionary page; and the setup of a v1 or v2 data page (its level
// decoders, its rows counted from its levels, its value decoder). The
// levels of the page being read are handed out a window at a time
// (next_levels); its values are read through the page's value decoder.
//
// Before the chunk's first page, and as each data page is entered, the
// page reader asks its chunk's page locator whether the chunk's headers
// add up and whether the page lies where the offset index lists it, and
// tells it of the pages that begin a row.
//
// Internal to the reader.
//
// Thread-safety: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/error/error.hpp"
#include "platform/parquet/codec.hpp"
#include "platform/parquet/column_chunk.hpp"
#include "platform/parquet/encoding.hpp"
#include "platform/parquet/page_locator.hpp"

namespace platform::parquet {

// Levels decoded at a time: a page's levels are read through this window,
// whatever the page announces.
constexpr std::size_t kLevelWindow = 64 * 1024;

// Bytes of decompressed pages and decoded dictionaries that the column
// cursors of one reader hold at the same time: together no more than one
// page may be. A page or dictionary that would take the total past it
// fails, before its buffer is allocated.
class PageBudget {
 public:
  std::size_t room() const { return kMaxPageSize - held_; }
  void take(std::size_t n) { held_ += n; }
  void give(std::size_t n) { held_ -= n; }

 private:
  std::size_t held_ = 0;
};

// A page buffer larger than the page by more than this (or than the page
// itself) is given back rather than kept for reuse.
constexpr std::size_t kKeepSlack = std::size_t{1} << 20;

// The data page being read: its place in the chunk and its decoders.
struct DataPage : PagePlace {
  LevelDecoder reps, defs;
  std::size_t levels_left = 0;  // levels not yet in the window
  std::unique_ptr<ValueDecoder> values;
};

class PageReader {
 public:
  PageReader(const File& file, const ChunkInfo& chunk, const LeafPlan& plan, PageBudget& budget,
             PageLocator& locator)
      : file_(file), chunk_(chunk), plan_(plan), budget_(budget), locator_(locator), offset_(chunk.begin) {}
  ~PageReader() { budget_.give(page_held_ + dictionary_held_); }
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  // The data page being read, or the one that failed to be entered.
  DataPage& page() { return page_; }
  const DataPage& page() const { return page_; }

  // The next window of levels of the page being read, into `reps` and
  // `defs` (those the column has), entering the next data page when this
  // one is used up: the window's size, 0 at the end of the chunk.
  Result<std::size_t> next_levels(Bytes& reps, Bytes& defs);

  // Whether the page being read is known to begin a row.
  bool page_starts_row() { return locator_.starts_row(page_); }

  // Goes on at the page header at `offset`, whose first row begun is `row`.
  void restart_at(std::uint64_t offset, std::int64_t row);

 private:
  Result<bool> next_data_page();
  Result<const std::uint8_t*> read_page(PageHeader& h);
  Result<std::uint8_t*> page_buffer(std::size_t n, std::size_t beside = 0);
  Result<void> load_dictionary(const PageHeader& h, const std::uint8_t* raw);
  Result<void> setup_v1(const PageHeader& h, const std::uint8_t* raw);
  Result<void> setup_v2(const PageHeader& h, const std::uint8_t* raw);
  Result<void> enter_page(std::size_t levels, Encoding encoding, const std::uint8_t* data, std::size_t size);

  const File& file_;
  ChunkInfo chunk_;
  LeafPlan plan_;
  PageBudget& budget_;
  PageLocator& locator_;
  std::size_t page_held_ = 0;        // of the budget: page_bytes_
  std::size_t dictionary_held_ = 0;  // of the budget: dictionary_

  std::uint64_t offset_;  // of the next page header
  Bytes window_;
  Bytes raw_;
  Bytes page_bytes_;
  std::optional<Dictionary> dictionary_;
  bool seen_data_page_ = false;
  DataPage page_;
  std::int64_t rows_begun_ = 0;  // rows begun in the pages entered so far

  std::size_t defined_ = 0;                 // levels of the page equal to max_def
  std::optional<std::int64_t> header_rows_;  // rows a v2 page header announces
  std::optional<LevelCounts> rep_counts_;    // of a v2 page, counted before its values
};

}  // namespace platform::parquet
