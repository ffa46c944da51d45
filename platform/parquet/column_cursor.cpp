#include "platform/parquet/column_cursor.hpp"

#include <algorithm>
#include <utility>

namespace platform::parquet {

Result<std::size_t> ColumnCursor::read_rows(std::size_t rows, Array& out, std::size_t max_values,
                                            std::size_t max_bytes) {
  if (failed()) return fail(*error_);
  Array& values = rows_.begin_batch(out, max_values, max_bytes);
  SlotSink sink{&values, {}, 0};
  auto got = read_levels(rows, out, sink);
  if (!got) return got;
  if (auto r = rows_.end_batch(values, sink); !r) return fail(r.error());
  return *got;
}

// Reads `rows` rows' levels and values into `out` (the values into the
// sink's array), fewer when a limit is reached; a failure marks the cursor
// failed.
Result<std::size_t> ColumnCursor::read_levels(std::size_t rows, Array& out, SlotSink& sink) {
  const bool resumed = std::exchange(state_, State::Reading) == State::Resumed;
  std::optional<Error> damaged_after;
  Result<std::size_t> r = rows_.read(rows, out, sink, resumed, damaged_after);
  if (!r) {
    (void)fail_here(r.error());
    return r;
  }
  row_ += static_cast<std::int64_t>(*r);
  // The rows are whole, but the page after them is damaged: the cursor
  // stops there.
  if (damaged_after) (void)fail_here(*std::move(damaged_after));
  return r;
}

// Marks the cursor failed at the current page and works out which rows the
// failure gives up; returns the error.
Result<void> ColumnCursor::fail_here(Error error) {
  state_ = State::Failed;
  const DataPage& page = pages_.page();
  damage_.first_row = pages_.page_starts_row() ? page.rows_before : std::max<std::int64_t>(0, page.rows_before - 1);
  damage_.resume = locator_.resume_after(page, std::max(row_, damage_.first_row));
  error_ = error;
  return fail(std::move(error));
}

// Goes on at the resume point after the damage; a point that the offset
// index placed numbers the rows from there on by the index.
void ColumnCursor::jump_past_damage() {
  if (damage_.resume->from_index) locator_.number_by_offset_index();
  reposition(damage_.resume->offset, damage_.resume->row, true);
}

// Starts reading again at the page header at `offset`, whose first row
// begun is `row`.
void ColumnCursor::reposition(std::uint64_t offset, std::int64_t row, bool may_continue_row) {
  pages_.restart_at(offset, row);
  rows_.restart();
  row_ = row;
  error_.reset();
  state_ = may_continue_row && plan_.is_list ? State::Resumed : State::Reading;
}

Result<void> ColumnCursor::seek(std::int64_t row) {
  const bool at_damage = state_ == State::Failed;
  if (at_damage && damage_.resume && row >= damage_.resume->row) {
    jump_past_damage();
  } else if (at_damage || row < row_) {
    if (at_damage && row >= damage_.first_row) return fail(*error_);
    // Back to the last page seen that begins a row at or before `row`.
    auto back = locator_.row_start_at_or_before(row);
    if (!back) return at_damage ? fail(*error_) : fail("no page to go back to");
    reposition(back->offset, back->row, false);
  }
  return skip_to(row);
}

// Reads and drops rows up to `row`, jumping over damaged pages that end
// before it.
Result<void> ColumnCursor::skip_to(std::int64_t row) {
  while (row_ < row) {
    if (failed()) {
      if (!damage_.resume || damage_.resume->row > row) return fail(*error_);
      jump_past_damage();
      continue;
    }
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(row - row_, static_cast<std::int64_t>(kSkipRows)));
    SlotSink sink{&rows_.begin_skip(skipped_), {}, 0};
    (void)read_levels(k, skipped_, sink);  // a failure marks the cursor failed
  }
  return {};
}

}  // namespace platform::parquet
