#include "platform/parquet/row_assembler.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace platform::parquet {

Array& RowAssembler::begin_batch(Array& out, std::size_t max_values, std::size_t max_bytes) {
  value_limit_ = plan_.is_list ? max_values : kBatchValues;
  byte_limit_ = max_bytes;
  Array& values = prepare(out);
  // Batches of a column tend to be alike: reserving what the last one took
  // saves the copies of growing the buffers step by step.
  values.data.reserve(last_bytes_);
  if (plan_.width == 0) values.offsets.reserve(last_slots_ + 1);
  return values;
}

Array& RowAssembler::begin_skip(Array& out) {
  Array& values = prepare(out);
  value_limit_ = kBatchValues;
  byte_limit_ = kBatchBytes;
  return values;
}

void refer_to(Array& a, const std::shared_ptr<const SharedByteArrays>& shared) {
  const auto base = static_cast<std::int64_t>(shared->size());
  a.entries.resize(static_cast<std::size_t>(a.length));
  for (std::int64_t i = 0; i < a.length; ++i) a.entries[static_cast<std::size_t>(i)] = base + i;
  a.shared = shared;
  a.shared_bytes = 0;
}

void materialize(Array& a) {
  if (!a.shared) return;
  std::vector<std::int64_t> offsets{0};
  offsets.reserve(static_cast<std::size_t>(a.length) + 1);
  Bytes data;
  data.reserve(a.value_bytes());
  for (std::int64_t i = 0; i < a.length; ++i) {
    std::string_view v = a.string_at(i);
    data.insert(data.end(), v.begin(), v.end());
    offsets.push_back(static_cast<std::int64_t>(data.size()));
  }
  a.offsets = std::move(offsets);
  a.data = std::move(data);
  a.shared.reset();
  a.entries.clear();
  a.shared_bytes = 0;
}

Result<void> RowAssembler::end_batch(Array& values, SlotSink& sink) {
  last_bytes_ = values.data.size();
  last_slots_ = static_cast<std::size_t>(values.length);
  values.null_count = sink.nulls;
  if (sink.nulls > 0) values.validity = std::move(sink.valid);
  return check_values(values);
}

Result<std::size_t> RowAssembler::read(std::size_t rows, Array& out, SlotSink& sink, bool resumed,
                                       std::optional<Error>& damaged_after) {
  return plan_.is_list ? read_lists(rows, out, sink, resumed, damaged_after) : read_flat(rows, sink);
}

// Empties `out` (and its list child) for the rows to come; returns the
// array that receives the values.
Array& RowAssembler::prepare(Array& out) const {
  reset(out);
  out.kind = plan_.is_list ? TypeKind::List : plan_.value_kind;
  Array* values = &out;
  if (plan_.is_list) {
    if (!out.child) out.child = std::make_unique<Array>();
    reset(*out.child);
    out.child->kind = plan_.value_kind;
    values = out.child.get();
  } else {
    out.child.reset();
  }
  if (plan_.width == 0) values->offsets.assign(1, 0);
  return *values;
}

// Makes the next window of levels current, entering the next data page
// when this one is used up; false at the end of the chunk.
Result<bool> RowAssembler::next_window() {
  auto k = pages_.next_levels(reps_, defs_);
  if (!k) return fail(k.error());
  if (*k == 0) return false;
  n_levels_ = *k;
  pos_ = 0;
  return true;
}

Result<void> RowAssembler::chunk_ended() { return fail("column chunk ended before the row group's last row"); }

// Reads `rows` values (with their null markers) of a flat column, fewer
// when a byte-array column reaches byte_limit_.
Result<std::size_t> RowAssembler::read_flat(std::size_t rows, SlotSink& sink) {
  std::size_t done = 0;
  while (done < rows) {
    if (pos_ == n_levels_) {
      auto more = next_window();
      if (!more) return fail(more.error());
      if (!*more) return fail(chunk_ended().error());
    }
    std::size_t k = std::min(rows - done, n_levels_ - pos_);
    Result<std::size_t> took = k;
    if (plan_.max_def == 0) {
      took = append_values(sink, k, k, nullptr);
    } else {
      flags_.resize(k);
      const std::uint8_t* d = defs_.data() + pos_;
      std::size_t valid = 0;
      for (std::size_t i = 0; i < k; ++i) {
        flags_[i] = d[i] == plan_.max_def;
        valid += flags_[i];
      }
      took = append_values(sink, k, valid, valid == k ? nullptr : flags_.data());
    }
    if (!took) return took;
    pos_ += *took;
    done += *took;
    if (*took < k) return done > 0 ? Result<std::size_t>(done) : fail("batch holds too many bytes");
  }
  return done;
}

// Reads `rows` lists of a list column (fewer at value_limit_): the levels
// up to the first row start past them, a window at a time.
Result<std::size_t> RowAssembler::read_lists(std::size_t rows, Array& out, SlotSink& sink, bool resumed,
                                             std::optional<Error>& damaged_after) {
  ListRows lr;
  std::size_t taken = 0;  // levels of the rows begun, before pos_
  lr.valid.reserve(rows);
  out.offsets.reserve(rows + 1);
  if (resumed) {
    if (auto r = skip_continuation(); !r) return fail(r.error());
  }
  for (;;) {
    if (pos_ == n_levels_) {
      auto more = next_window();
      if (!more) {
        // With every row wanted begun, a damaged page known to begin a row
        // cannot hold the end of the last one: the rows are whole.
        if (lr.started < rows || !pages_.page_starts_row()) return fail(more.error());
        damaged_after = more.error();
        break;
      }
      if (!*more) {
        if (lr.started < rows) return fail(chunk_ended().error());
        break;
      }
    }
    if (lr.started == 0 && reps_[pos_] != 0) return fail("invalid repetition and definition levels");
    bool stop = false;
    auto end = segment_end(rows, lr, taken, stop);
    if (!end) return fail(end.error());
    end = append_segment(*end, row_starts_.size(), out, sink, lr, stop);
    if (!end) return fail(end.error());
    taken += *end - pos_;
    pos_ = *end;
    if (stop) break;
  }
  if (lr.started == 0 && rows > 0) return fail("batch holds too many bytes");
  out.offsets.push_back(sink.array->length);
  out.length = static_cast<std::int64_t>(lr.started);
  out.null_count = lr.nulls;
  if (lr.nulls > 0) out.validity = std::move(lr.valid);
  return lr.started;
}

// The end of the window's next segment: the first row start past the rows
// wanted, or before a row whose levels would take the rows begun (`taken`
// levels before pos_) past value_limit_ (`stop` set), else the window's
// end. The row starts before it are listed in row_starts_ and counted in
// lr.started. A first row that alone goes past the limit fails, before its
// values are read.
Result<std::size_t> RowAssembler::segment_end(std::size_t rows, ListRows& lr, std::size_t taken, bool& stop) {
  row_starts_.clear();
  const std::uint8_t* reps = reps_.data();
  auto next_start = [&](std::size_t from) {
    return static_cast<const std::uint8_t*>(std::memchr(reps + from, 0, n_levels_ - from));
  };
  for (const std::uint8_t* z = next_start(pos_); z != nullptr;) {
    std::size_t k = static_cast<std::size_t>(z - reps);
    if (lr.started == rows) {
      stop = true;
      return k;
    }
    const std::uint8_t* after = next_start(k + 1);
    // The row's levels: to the next row start, or past the window; a row
    // that may run past the limit is measured in the page beyond.
    std::size_t before = taken + (k - pos_);
    std::size_t len = after ? static_cast<std::size_t>(after - z) : n_levels_ - k;
    if (!after && before + len + page_.levels_left > value_limit_ && before + len <= value_limit_)
      len += page_levels_to_row_start(value_limit_ - before - len + 1);
    if (before + len > value_limit_) {
      if (lr.started == 0) return fail("batch holds too many values");
      stop = true;
      return k;
    }
    ++lr.started;
    row_starts_.push_back(k);
    z = after;
  }
  return n_levels_;
}

// Levels of the page past the window before its next row start, counting
// no further than `cap`; the levels are read again when the window moves
// on (a fault among them is found then). Stretches without a row start are
// passed a run at a time, so a row of long runs costs no more than its runs.
std::size_t RowAssembler::page_levels_to_row_start(std::size_t cap) {
  LevelDecoder reps = page_.reps;
  std::size_t counted = 0;
  while (reps.left() > 0 && counted < cap) {
    std::size_t k = std::min(reps.left(), kLevelWindow);
    LevelDecoder at = reps;
    auto walked = reps.skip(k);
    if (!walked) break;
    if (walked->zeros == 0) {
      counted += k;
      continue;
    }
    // The row start lies among these k levels.
    scratch(peek_, k);
    if (!at.read(peek_.data(), k)) break;
    const void* z = std::memchr(peek_.data(), 0, k);
    return counted + static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - peek_.data());
  }
  return counted;
}

// Appends the levels [pos_, end) of the window (holding `row_starts` row
// starts, listed in row_starts_) as rows and slots; returns the end of the
// levels taken. A byte-array column whose values would go past byte_limit_
// takes only the rows before the row they reach (`stop` set): their values
// are read again from where the segment began.
Result<std::size_t> RowAssembler::append_segment(std::size_t end, std::size_t row_starts, Array& out,
                                                 SlotSink& sink, ListRows& lr, bool& stop) {
  const std::uint8_t* rep = reps_.data();
  const std::uint8_t* def = defs_.data();
  const int list_def = plan_.list_def, slot_def = plan_.slot_def, max_def = plan_.max_def;
  const std::int64_t slots_before = sink.array->length;
  const std::size_t own_before = sink.array->offsets.size();  // byte arrays: own values + 1
  const std::size_t shared_bytes_before = sink.array->shared_bytes;
  const std::size_t rows_before = out.offsets.size();
  std::size_t valid = 0, slots = 0;
  std::uint8_t lowest = 255;
  for (std::size_t k = pos_; k < end; ++k) lowest = std::min(lowest, def[k]);
  flags_.clear();
  if (end > pos_ && lowest == max_def) {
    // No nulls and no empty lists: every entry is a present value.
    for (std::size_t i = 0; i < row_starts; ++i) {
      out.offsets.push_back(slots_before + static_cast<std::int64_t>(row_starts_[i] - pos_));
      lr.valid.push_back(1);
    }
    slots = valid = end - pos_;
  } else {
    for (std::size_t i = pos_; i < end; ++i) {
      int d = def[i];
      if (rep[i] == 0) {
        out.offsets.push_back(slots_before + static_cast<std::int64_t>(slots));
        bool present = d >= list_def;
        lr.valid.push_back(present);
        lr.nulls += !present;
      } else if (d < slot_def) {
        return fail("invalid repetition and definition levels");
      }
      if (d >= slot_def) {
        bool v = d == max_def;
        flags_.push_back(v);
        valid += v;
        ++slots;
      }
    }
  }
  if (slots == 0) return end;
  const std::uint8_t* flags = valid == slots ? nullptr : flags_.data();
  std::unique_ptr<ValueDecoder> from = plan_.width == 0 ? page_.values->clone() : nullptr;
  auto got = append_values(sink, slots, valid, flags);
  if (!got) return fail(got.error());
  if (*got == slots) return end;
  // The first row the values reach but do not complete, and the rows
  // before it; a row begun in an earlier segment cannot be taken back.
  const std::int64_t reached = slots_before + static_cast<std::int64_t>(*got);
  std::size_t keep = static_cast<std::size_t>(
      std::upper_bound(out.offsets.begin(), out.offsets.end(), reached) - out.offsets.begin() - 1);
  if (keep < rows_before) return fail("batch holds too many bytes");
  std::size_t keep_slots_here = static_cast<std::size_t>(out.offsets[keep] - slots_before);
  std::size_t keep_levels = row_starts_[keep - rows_before];
  out.offsets.resize(keep);
  lr.valid.resize(keep);
  lr.nulls = static_cast<std::int64_t>(std::count(lr.valid.begin(), lr.valid.end(), 0));
  lr.started = keep;
  stop = true;
  // Back to the segment's first value, and its values read again up to
  // the kept rows' end.
  Array& a = *sink.array;
  a.offsets.resize(own_before);
  a.data.resize(static_cast<std::size_t>(a.offsets.back()));
  if (a.shared) a.entries.resize(static_cast<std::size_t>(slots_before));
  a.shared_bytes = shared_bytes_before;
  a.length = slots_before;
  if (sink.valid.size() > static_cast<std::size_t>(slots_before)) sink.valid.resize(static_cast<std::size_t>(slots_before));
  sink.nulls = static_cast<std::int64_t>(std::count(sink.valid.begin(), sink.valid.end(), 0));
  if (sink.nulls == 0) sink.valid.clear();
  page_.values = std::move(from);
  std::size_t keep_valid = flags ? static_cast<std::size_t>(std::count(flags, flags + keep_slots_here, 1))
                                 : keep_slots_here;
  got = append_values(sink, keep_slots_here, keep_valid, flags);
  if (!got) return fail(got.error());
  if (*got != keep_slots_here) return fail("batch holds too many bytes");
  return keep_levels;
}

// After a jump past a damaged page: drops the leading levels that end a
// row begun in that page, and their values.
Result<void> RowAssembler::skip_continuation() {
  for (;;) {
    if (pos_ == n_levels_) {
      auto more = next_window();
      if (!more) return fail(more.error());
      if (!*more) return {};
    }
    std::size_t valid = 0;
    while (pos_ < n_levels_ && reps_[pos_] != 0) valid += defs_[pos_++] == plan_.max_def;
    if (auto r = discard_values(valid); !r) return r;
    if (pos_ < n_levels_) return {};
  }
}

Result<void> RowAssembler::discard_values(std::size_t n) {
  while (n > 0) {
    std::size_t k = std::min(n, kSkipRows);
    tmp_offsets_.assign(1, 0);
    tmp_data_.clear();
    if (plan_.width > 0) {
      scratch(tmp_data_, k * plan_.width);
      if (auto r = page_.values->read_fixed(k, tmp_data_.data()); !r) return r;
    } else if (page_.values->shared()) {
      tmp_entries_.clear();
      std::size_t bytes = 0;
      auto got = page_.values->read_entries(k, tmp_entries_, bytes, kBatchBytes);
      if (!got) return fail(got.error());
      if (*got == 0) return fail("batch holds too many bytes");
      k = *got;
    } else {
      auto got = page_.values->read_binary(k, tmp_offsets_, tmp_data_, kBatchBytes);
      if (!got) return fail(got.error());
      if (*got == 0) return fail("batch holds too many bytes");
      k = *got;
    }
    n -= k;
  }
  return {};
}

// Appends `slots` values (of which `valid` are non-null, marked by
// `flags`, or all when flags is null) to the sink's array; returns the
// slots appended: for byte arrays, only those before the first value that
// would take the array past byte_limit_ bytes.
Result<std::size_t> RowAssembler::append_values(SlotSink& sink, std::size_t slots, std::size_t valid,
                                                const std::uint8_t* flags) {
  Array& a = *sink.array;
  if (static_cast<std::size_t>(a.length) + slots > value_limit_) return fail("batch holds too many values");
  ValueDecoder& values = *page_.values;
  if (plan_.width > 0) {
    std::size_t w = plan_.width;
    std::size_t base = a.data.size();
    a.data.resize(base + slots * w);
    std::uint8_t* dst = a.data.data() + base;
    if (auto r = values.read_fixed(valid, dst); !r) return fail(r.error());
    if (valid == 0) {
      std::memset(dst, 0, slots * w);
    } else if (valid < slots) {
      // Spread the packed values out to their slots, from the back.
      std::size_t vi = valid;
      for (std::size_t s = slots; s-- > 0;) {
        if (flags[s]) {
          --vi;
          if (vi != s) std::memmove(dst + s * w, dst + vi * w, w);
        } else {
          std::memset(dst + s * w, 0, w);
        }
      }
    }
  } else {
    // Values of a dictionary of byte arrays are taken as its entries, not
    // copied: an entry costs once, however many rows take it.
    const std::shared_ptr<const SharedByteArrays>* shared = values.shared();
    if (shared && a.shared != *shared) {
      materialize(a);
      refer_to(a, *shared);
    }
    std::size_t got_values = 0;
    if (shared) {
      tmp_entries_.clear();
      std::size_t bytes = a.value_bytes();
      auto got = values.read_entries(valid, valid == slots ? a.entries : tmp_entries_, bytes, byte_limit_);
      if (!got) return fail(got.error());
      got_values = *got;
      if (valid == slots) a.shared_bytes = bytes - a.data.size();
    } else if (valid == slots) {
      const std::size_t own = a.offsets.size() - 1;
      auto got = values.read_binary(valid, a.offsets, a.data, byte_limit_ - std::min(byte_limit_, a.shared_bytes));
      if (!got) return fail(got.error());
      got_values = *got;
      if (a.shared) {
        const auto base = static_cast<std::int64_t>(a.shared->size() + own);
        for (std::size_t j = 0; j < got_values; ++j) a.entries.push_back(base + static_cast<std::int64_t>(j));
      }
    } else {
      tmp_offsets_.assign(1, 0);
      tmp_data_.clear();
      auto got = values.read_binary(valid, tmp_offsets_, tmp_data_, byte_limit_ - std::min(byte_limit_, a.value_bytes()));
      if (!got) return fail(got.error());
      got_values = *got;
    }
    if (valid == slots) {
      slots = valid = got_values;
    } else {
      if (got_values < valid) {
        // The slots before the first value left out.
        std::size_t seen = 0, s = 0;
        for (; s < slots && !(flags[s] && seen == got_values); ++s) seen += flags[s];
        slots = s;
        valid = got_values;
      }
      std::size_t vi = 0;
      for (std::size_t s = 0; s < slots; ++s) {
        if (flags[s] && shared) {
          const std::int64_t k = tmp_entries_[vi++];
          a.entries.push_back(k);
          a.shared_bytes += static_cast<std::size_t>((*shared)->offsets[static_cast<std::size_t>(k) + 1] -
                                                     (*shared)->offsets[static_cast<std::size_t>(k)]);
          continue;
        }
        if (flags[s]) {
          a.data.insert(a.data.end(), tmp_data_.begin() + tmp_offsets_[vi], tmp_data_.begin() + tmp_offsets_[vi + 1]);
          ++vi;
        }
        if (a.shared) a.entries.push_back(static_cast<std::int64_t>(a.shared->size() + a.offsets.size() - 1));
        a.offsets.push_back(static_cast<std::int64_t>(a.data.size()));
      }
    }
  }
  // Validity bytes are recorded only from the first null on.
  if (valid < slots && sink.nulls == 0) sink.valid.assign(static_cast<std::size_t>(a.length), 1);
  if (sink.nulls > 0 || valid < slots) {
    if (flags) {
      sink.valid.insert(sink.valid.end(), flags, flags + slots);
    } else {
      sink.valid.insert(sink.valid.end(), slots, 1);
    }
  }
  a.length += static_cast<std::int64_t>(slots);
  sink.nulls += static_cast<std::int64_t>(slots - valid);
  return slots;
}

// Text must be UTF-8, and strings must fit 32-bit offsets. The entries of
// a dictionary are checked once each, when a row first takes them.
Result<void> RowAssembler::check_values(const Array& values) {
  if (values.kind == TypeKind::Utf8 || values.kind == TypeKind::LargeUtf8 || values.kind == TypeKind::Utf8View) {
    const char* data = reinterpret_cast<const char*>(values.data.data());
    for (std::size_t i = 0; i + 1 < values.offsets.size(); ++i) {
      auto b = values.offsets[i], e = values.offsets[i + 1];
      if (!text::utf8::valid(data + b, static_cast<std::size_t>(e - b))) return fail("invalid UTF-8 in a string column");
    }
    if (values.shared) {
      const SharedByteArrays& shared = *values.shared;
      if (text_checked_in_ != values.shared) {
        text_checked_in_ = values.shared;
        entry_text_.assign(shared.size(), 0);
      }
      for (std::int64_t k : values.entries) {
        if (static_cast<std::size_t>(k) >= shared.size()) continue;  // an own value, checked above
        std::uint8_t& state = entry_text_[static_cast<std::size_t>(k)];
        if (state == 0) {
          std::string_view v = shared.at(static_cast<std::size_t>(k));
          state = text::utf8::valid(v.data(), v.size()) ? 1 : 2;
        }
        if (state == 2) return fail("invalid UTF-8 in a string column");
      }
    }
  }
  if ((values.kind == TypeKind::Utf8 || values.kind == TypeKind::Binary) && values.value_bytes() > INT32_MAX)
    return fail("string data of one batch exceeds 32-bit offsets");
  return {};
}

// --- Fixed-size lists ------------------------------------------------------

// Checks that every row of a fixed-size list column holds the list size
// and gives null rows (read as empty) that many zero values.
Result<void> finish_fixed_size_list(Array& a, std::size_t rows, std::int64_t size, std::size_t width,
                                    const std::string& name) {
  bool pad = false;
  for (std::size_t i = 0; i < rows; ++i) {
    std::int64_t len = a.offsets[i + 1] - a.offsets[i];
    if (len == size) continue;
    if (len == 0 && !a.is_valid(static_cast<std::int64_t>(i))) {
      pad = true;
      continue;
    }
    return fail(fmt::format("Parquet error: column `{}` has a list of {} values where {} are required", name, len,
                            size));
  }
  if (!pad) return {};
  if (static_cast<std::uint64_t>(size) * rows > kBatchValues)
    return fail("Parquet error: fixed-size lists of one batch hold too many values");
  Array& c = *a.child;
  materialize(c);
  std::size_t n = static_cast<std::size_t>(size);
  Bytes data(rows * n * width, 0);
  std::vector<std::uint8_t> valid(rows * n, 0);
  std::vector<std::int64_t> offs{0};
  Bytes bytes;
  for (std::size_t i = 0; i < rows; ++i) {
    std::size_t b = static_cast<std::size_t>(a.offsets[i]);
    std::size_t len = static_cast<std::size_t>(a.offsets[i + 1] - a.offsets[i]);
    std::size_t dst = i * n;
    if (width > 0 && len) std::memcpy(data.data() + dst * width, c.data.data() + b * width, len * width);
    for (std::size_t k = 0; k < len; ++k) valid[dst + k] = c.is_valid(static_cast<std::int64_t>(b + k));
    if (width > 0) continue;
    // Byte-array elements: offsets rebuilt with empty padding.
    for (std::size_t k = 0; k < n; ++k) {
      if (k < len) bytes.insert(bytes.end(), c.data.begin() + c.offsets[b + k], c.data.begin() + c.offsets[b + k + 1]);
      offs.push_back(static_cast<std::int64_t>(bytes.size()));
    }
  }
  if (width == 0) {
    c.offsets = std::move(offs);
    data = std::move(bytes);
  }
  c.data = std::move(data);
  c.length = static_cast<std::int64_t>(rows) * size;
  c.null_count = static_cast<std::int64_t>(std::count(valid.begin(), valid.end(), 0));
  c.validity = c.null_count ? std::move(valid) : std::vector<std::uint8_t>{};
  for (std::size_t i = 0; i <= rows; ++i) a.offsets[i] = static_cast<std::int64_t>(i) * size;
  return {};
}

// --- Cutting a batch short ------------------------------------------------

namespace {

// Keeps the validity of the first `rows` slots.
void keep_validity(Array& a, std::size_t rows) {
  if (a.validity.empty()) return;
  a.validity.resize(rows);
  a.null_count = static_cast<std::int64_t>(std::count(a.validity.begin(), a.validity.end(), 0));
  if (a.null_count == 0) a.validity.clear();
}

// Keeps the first `rows` slots of a flat array (or a list's values) whose
// values are `width` bytes each (0: byte arrays, with offsets).
void keep_slots(Array& a, std::size_t rows, std::size_t width) {
  if (a.shared) {
    // The own values stand in slot order: those of the kept slots come
    // first.
    a.entries.resize(rows);
    const std::size_t base = a.shared->size();
    std::size_t own = 0, shared_bytes = 0;
    for (std::int64_t k : a.entries) {
      auto e = static_cast<std::size_t>(k);
      if (e >= base) own = std::max(own, e - base + 1);
      else shared_bytes += a.shared->at(e).size();
    }
    a.offsets.resize(own + 1);
    a.data.resize(static_cast<std::size_t>(a.offsets.back()));
    a.shared_bytes = shared_bytes;
  } else if (a.offsets.empty()) {
    a.data.resize(rows * width);
  } else {
    a.offsets.resize(rows + 1);
    a.data.resize(static_cast<std::size_t>(a.offsets.back()));
  }
  a.length = static_cast<std::int64_t>(rows);
  keep_validity(a, rows);
}

}  // namespace

// Keeps the first `rows` rows of a batch column whose leaf values are
// `width` bytes each.
void truncate(Array& a, std::size_t rows, std::size_t width) {
  if (!a.child) return keep_slots(a, rows, width);
  a.offsets.resize(rows + 1);
  keep_slots(*a.child, static_cast<std::size_t>(a.offsets.back()), width);
  a.length = static_cast<std::int64_t>(rows);
  keep_validity(a, rows);
}

}  // namespace platform::parquet
