// Assembles the rows of one column from the levels and values of its
// pages into the Arrow layout: flat rows (a level per row) and list rows
// (a row from each repetition level 0 to the next), null slots and empty
// lists, within a batch's limits on list values and byte-array bytes. It
// reads levels a window at a time from the column's page reader and
// values from the page's value decoder; a row that runs from one page
// into the next is assembled across them.
//
// Also here: the batch-wide fix-ups of assembled columns (fixed-size
// lists, cutting a batch short).
//
// Internal to the reader.
//
// Thread-safety: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/parquet/column_chunk.hpp"
#include "platform/parquet/page_reader.hpp"
#include "platform/parquet/reader.hpp"

namespace platform::parquet {

// Most list values (and empty or null list rows) the list columns of one
// batch hold together: a batch ends early, at a row edge, rather than go
// past it, and a row that alone needs more is a batch error. 768-float rows
// fill 1024-row batches with a tenth of it.
constexpr std::size_t kBatchValues = std::size_t{1} << 23;
// Most bytes the byte-array (text) columns of one batch hold together, by
// the same rule: a batch ends early, at a row edge, rather than go past it,
// and a row that alone needs more is a batch error. Dictionary and prefix
// encodings repeat bytes, so a small page can produce far more.
constexpr std::size_t kBatchBytes = std::size_t{1} << 25;
// Rows read at a time when a cursor skips ahead.
constexpr std::size_t kSkipRows = 1024;

// Empties an array, keeping its buffers' capacity for reuse.
inline void reset(Array& a) {
  a.kind = TypeKind::Other;
  a.length = 0;
  a.null_count = 0;
  a.validity.clear();
  a.offsets.clear();
  a.data.clear();
  a.shared.reset();
  a.entries.clear();
  a.shared_bytes = 0;
}

// Makes a byte-array array refer to `shared` as well as to its own values,
// which keep their slots.
void refer_to(Array& a, const std::shared_ptr<const SharedByteArrays>& shared);
// Copies the shared entries a byte-array array refers to into its own
// values, slot by slot.
void materialize(Array& a);

// Slots of a batch being assembled at one level (the top array or the list
// child): validity bytes are recorded for every slot and dropped at the end
// when there was no null.
struct SlotSink {
  Array* array;
  std::vector<std::uint8_t> valid;
  std::int64_t nulls = 0;
};

// Rows of a list column being assembled: one validity byte per row.
struct ListRows {
  std::size_t started = 0;  // rows whose first level was seen
  std::vector<std::uint8_t> valid;
  std::int64_t nulls = 0;
};

class RowAssembler {
 public:
  // Reads the pages of `pages`, which is the page reader of the column
  // that `plan` maps.
  RowAssembler(const LeafPlan& plan, PageReader& pages) : plan_(plan), pages_(pages), page_(pages.page()) {}
  RowAssembler(const RowAssembler&) = delete;
  RowAssembler& operator=(const RowAssembler&) = delete;

  // Readies `out` for the rows of a batch, whose list values may take it
  // to `max_values` values and whose byte-array values to `max_bytes`
  // bytes; returns the array that receives the values.
  Array& begin_batch(Array& out, std::size_t max_values, std::size_t max_bytes);
  // Readies `out` for rows to be skipped, within the batch limits.
  Array& begin_skip(Array& out);
  // Reads `rows` rows' levels and values into `out` (the values into the
  // sink's array), fewer when a limit is reached. `resumed`: the reading
  // has just jumped past a damaged page, so a list column's first levels
  // may end a row begun in it (they are dropped). `damaged_after` is set
  // when the rows are whole but the page after them is damaged.
  Result<std::size_t> read(std::size_t rows, Array& out, SlotSink& sink, bool resumed,
                           std::optional<Error>& damaged_after);
  // Completes the values of a batch read into `values` through `sink`, and
  // checks the values (text must be UTF-8, strings must fit 32-bit offsets).
  Result<void> end_batch(Array& values, SlotSink& sink);
  // Forgets the window of levels: the page reader goes on elsewhere.
  void restart() { n_levels_ = pos_ = 0; }

 private:
  Array& prepare(Array& out) const;
  Result<bool> next_window();
  Result<void> chunk_ended();
  Result<std::size_t> read_flat(std::size_t rows, SlotSink& sink);
  Result<std::size_t> read_lists(std::size_t rows, Array& out, SlotSink& sink, bool resumed,
                                 std::optional<Error>& damaged_after);
  Result<std::size_t> segment_end(std::size_t rows, ListRows& lr, std::size_t taken, bool& stop);
  std::size_t page_levels_to_row_start(std::size_t cap);
  Result<std::size_t> append_segment(std::size_t end, std::size_t row_starts, Array& out, SlotSink& sink,
                                     ListRows& lr, bool& stop);
  Result<void> skip_continuation();
  Result<void> discard_values(std::size_t n);
  Result<std::size_t> append_values(SlotSink& sink, std::size_t slots, std::size_t valid, const std::uint8_t* flags);
  Result<void> check_values(const Array& values);

  LeafPlan plan_;
  PageReader& pages_;
  DataPage& page_;  // the page reader's current page

  // The window of levels.
  Bytes reps_, defs_;
  std::size_t n_levels_ = 0;
  std::size_t pos_ = 0;

  std::size_t value_limit_ = kBatchValues;  // of the list values being read
  std::size_t byte_limit_ = kBatchBytes;    // of the byte-array values being read
  std::size_t last_bytes_ = 0;
  std::size_t last_slots_ = 0;
  std::vector<std::uint8_t> flags_;
  std::vector<std::size_t> row_starts_;
  Bytes peek_;
  std::vector<std::int64_t> tmp_offsets_;
  Bytes tmp_data_;
  std::vector<std::int64_t> tmp_entries_;
  // The dictionary whose entries have been checked as text, and per entry
  // 0 not looked at yet, 1 UTF-8 text, 2 not: each entry is checked once,
  // however many rows take it.
  std::shared_ptr<const SharedByteArrays> text_checked_in_;
  std::vector<std::uint8_t> entry_text_;
};

// Checks that every row of a fixed-size list column holds the list size
// and gives null rows (read as empty) that many zero values.
Result<void> finish_fixed_size_list(Array& a, std::size_t rows, std::int64_t size, std::size_t width,
                                    const std::string& name);

// Keeps the first `rows` rows of a batch column whose leaf values are
// `width` bytes each.
void truncate(Array& a, std::size_t rows, std::size_t width);

}  // namespace platform::parquet
