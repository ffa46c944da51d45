// Reads the rows of one column chunk in row order, and keeps its place:
// the row reached, the seeks back and forth, and what a damaged page gives
// up. The work is done by its parts: the page locator (where pages lie and
// which rows they begin with), the page reader (the pages themselves) and
// the row assembler (rows from their levels and values).
//
// A fault of the data marks the cursor failed at the damaged page;
// damage() then tells which rows the failure gives up, up to the page
// where reading may go on (the resume point), when there is one that the
// file bears out.
//
// Internal to the reader.
//
// Thread-safety: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/error/error.hpp"
#include "platform/parquet/column_chunk.hpp"
#include "platform/parquet/page_locator.hpp"
#include "platform/parquet/page_reader.hpp"
#include "platform/parquet/reader.hpp"
#include "platform/parquet/row_assembler.hpp"

namespace platform::parquet {

// The rows a failed read gives up in one column: from `first_row` up to the
// resume point's row, or to the end of the row group when no page after the
// damage can be located.
struct Damage {
  std::int64_t first_row = 0;
  std::optional<ResumePoint> resume;
};

class ColumnCursor {
 public:
  ColumnCursor(const File& file, const ChunkInfo& chunk, const LeafPlan& plan, PageBudget& budget)
      : plan_(plan), locator_(file, chunk, plan.is_list), pages_(file, chunk, plan, budget, locator_),
        rows_(plan, pages_) {}
  ColumnCursor(const ColumnCursor&) = delete;
  ColumnCursor& operator=(const ColumnCursor&) = delete;

  // Reads `rows` rows into `out`, or fails; never reads past the chunk.
  // A list column stops early, before the first row whose levels would
  // take the array past `max_values` values, and a byte-array column
  // before the first row whose values would take it past `max_bytes`
  // bytes (at least one row, else it fails); returns the rows read. A
  // fault of the data marks the cursor failed (damage() tells which rows it
  // gives up); a fault of the values read (text that is not UTF-8, offsets
  // past 32 bits) leaves it after the rows.
  Result<std::size_t> read_rows(std::size_t rows, Array& out, std::size_t max_values, std::size_t max_bytes);
  // Places the cursor at the start of `row`, going back to a page seen
  // before or forward over rows (and over damaged pages that end before
  // `row`); fails, marking the cursor failed, when damage covers `row`.
  Result<void> seek(std::int64_t row);

  bool failed() const { return state_ == State::Failed; }
  const Damage& damage() const { return damage_; }

 private:
  enum class State {
    Reading,  // at row_
    Resumed,  // at row_, just past a damaged page: a list column's first
              // levels may end a row begun in it
    Failed,   // at a damaged page; damage_ tells the rows it gives up
  };

  Result<std::size_t> read_levels(std::size_t rows, Array& out, SlotSink& sink);
  Result<void> fail_here(Error error);
  void jump_past_damage();
  void reposition(std::uint64_t offset, std::int64_t row, bool may_continue_row);
  Result<void> skip_to(std::int64_t row);

  LeafPlan plan_;
  PageLocator locator_;
  PageReader pages_;
  RowAssembler rows_;

  std::int64_t row_ = 0;  // rows read
  State state_ = State::Reading;
  Damage damage_;
  std::optional<Error> error_;  // of the failure
  Array skipped_;
};

}  // namespace platform::parquet
