// The Parquet reader (platform/parquet): open the input as a file, then read
// every record batch, in batches of 100 rows so that batches cross page and
// row-group boundaries often.
//
// Properties:
// - without a batch error, the batches hold exactly the rows that the
//   footer's row groups promise; with errors, never more;
// - every batch is well formed: one array per schema field, of the field's
//   type (Other for a field that is not decoded), as long as the batch; offsets start at zero or above, never go
//   down and stay inside their data (or child array); fixed-width values
//   fill their data exactly; fixed-size lists hold their size in every row;
//   validity, when kept, has one byte per slot and agrees with the null
//   count; strings of the Utf8 kinds are UTF-8.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/common.hpp"
#include "platform/parquet/reader.hpp"

namespace pq = platform::parquet;

namespace {
qmg_fuzz::Harness* g;

constexpr std::size_t kBatchRows = 100;

// The dictionary whose entries check_shared has checked, and which.
std::shared_ptr<const pq::SharedByteArrays> g_checked_in;
std::set<std::size_t> g_checked;

std::size_t value_width(pq::TypeKind kind) {
  switch (kind) {
    case pq::TypeKind::Float16: return 2;
    case pq::TypeKind::Float32: return 4;
    case pq::TypeKind::Float64: return 8;
    default: return 0;
  }
}

bool is_string(pq::TypeKind k) {
  return k == pq::TypeKind::Utf8 || k == pq::TypeKind::LargeUtf8 || k == pq::TypeKind::Utf8View ||
         k == pq::TypeKind::Binary;
}

// Offsets of `length` slots into a buffer of `limit` entries.
void check_offsets(const pq::Array& a, std::int64_t limit) {
  QMG_REQUIRE(a.offsets.size() == static_cast<std::size_t>(a.length) + 1, "offsets are not length + 1 long");
  QMG_REQUIRE(a.offsets.front() >= 0, "negative first offset");
  for (std::size_t i = 1; i < a.offsets.size(); ++i)
    QMG_REQUIRE(a.offsets[i] >= a.offsets[i - 1], "offsets go down");
  QMG_REQUIRE(a.offsets.back() <= limit, "offsets run past their data");
}

std::string_view own_value(const pq::Array& a, std::size_t k) {
  return {reinterpret_cast<const char*>(a.data.data()) + a.offsets[k],
          static_cast<std::size_t>(a.offsets[k + 1] - a.offsets[k])};
}

// Slots that refer to shared entries: every slot names an entry or an own
// value, the own values are laid out like a plain array's, the shared
// bytes add up, and (for text) every entry taken is UTF-8, checked once.
void check_shared(const pq::Array& a, const pq::DataType& type) {
  const pq::SharedByteArrays& s = *a.shared;
  QMG_REQUIRE(!s.offsets.empty() && s.offsets.front() == 0, "shared entries without their first offset");
  for (std::size_t i = 1; i < s.offsets.size(); ++i)
    QMG_REQUIRE(s.offsets[i] >= s.offsets[i - 1], "shared offsets go down");
  QMG_REQUIRE(s.offsets.back() <= static_cast<std::int64_t>(s.data.size()), "shared offsets run past their data");
  QMG_REQUIRE(a.entries.size() == static_cast<std::size_t>(a.length), "not one entry per slot");
  QMG_REQUIRE(!a.offsets.empty() && a.offsets.front() >= 0, "own values without their first offset");
  for (std::size_t i = 1; i < a.offsets.size(); ++i) QMG_REQUIRE(a.offsets[i] >= a.offsets[i - 1], "offsets go down");
  QMG_REQUIRE(a.offsets.back() <= static_cast<std::int64_t>(a.data.size()), "offsets run past their data");
  const std::size_t own = a.offsets.size() - 1;
  std::size_t shared_bytes = 0;
  for (std::int64_t k : a.entries) {
    QMG_REQUIRE(k >= 0 && static_cast<std::size_t>(k) < s.size() + own, "an entry that names no value");
    if (static_cast<std::size_t>(k) < s.size()) shared_bytes += s.at(static_cast<std::size_t>(k)).size();
  }
  QMG_REQUIRE(shared_bytes == a.shared_bytes, "shared bytes differ from the entries taken");
  if (type.kind == pq::TypeKind::Binary) return;
  // The entries of one dictionary are checked once for the whole file
  // (held here, its address cannot pass to another one).
  if (g_checked_in != a.shared) {
    g_checked_in = a.shared;
    g_checked.clear();
  }
  std::vector<std::int64_t> taken(a.entries);
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  for (std::int64_t k : taken) {
    const auto e = static_cast<std::size_t>(k);
    if (e < s.size() && !g_checked.insert(e).second) continue;
    std::string_view v = e < s.size() ? s.at(e) : own_value(a, e - s.size());
    QMG_REQUIRE(qmg_fuzz::valid_utf8(v), "a string column holds text that is not UTF-8");
  }
}

void check_array(const pq::Array& a, const pq::DataType& type) {
  // Fields of type Other, and lists of Other, are not decoded: their arrays
  // are of kind Other and carry only the row count.
  const bool undecoded = type.kind == pq::TypeKind::Other ||
                         (type.is_list() && type.child && type.child->kind == pq::TypeKind::Other);
  QMG_REQUIRE(a.kind == type.kind || (undecoded && a.kind == pq::TypeKind::Other),
              "array kind differs from the field type", type.to_string());
  QMG_REQUIRE(a.length >= 0, "negative array length");
  QMG_REQUIRE(a.null_count >= 0 && a.null_count <= a.length, "null count outside the array");
  if (a.validity.empty()) {
    QMG_REQUIRE(a.null_count == 0, "nulls counted without validity bytes");
  } else {
    QMG_REQUIRE(a.validity.size() == static_cast<std::size_t>(a.length), "validity is not one byte per slot");
    const auto nulls = std::count(a.validity.begin(), a.validity.end(), 0);
    QMG_REQUIRE(nulls == a.null_count, "null count differs from the validity bytes");
  }
  if (a.kind == pq::TypeKind::Other) return;
  if (is_string(type.kind)) {
    if (!a.shared) {
      QMG_REQUIRE(a.entries.empty() && a.shared_bytes == 0, "entries without the values they refer to");
      check_offsets(a, static_cast<std::int64_t>(a.data.size()));
      if (type.kind == pq::TypeKind::Binary) return;
      for (std::int64_t i = 0; i < a.length; ++i)
        QMG_REQUIRE(qmg_fuzz::valid_utf8(a.string_at(i)), "a string column holds text that is not UTF-8");
      return;
    }
    check_shared(a, type);
    return;
  }
  if (const std::size_t w = value_width(type.kind)) {
    QMG_REQUIRE(a.data.size() == static_cast<std::size_t>(a.length) * w, "value data is not length * width");
    return;
  }
  QMG_REQUIRE(type.is_list() && type.child != nullptr, "unexpected field type", type.to_string());
  QMG_REQUIRE(a.child != nullptr, "a list array without its values");
  check_offsets(a, a.child->length);
  if (type.kind == pq::TypeKind::FixedSizeList)
    for (std::int64_t i = 0; i < a.length; ++i)
      QMG_REQUIRE(a.offsets[i + 1] - a.offsets[i] == type.list_size, "a fixed-size list row of another size");
  check_array(*a.child, *type.child);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g = new qmg_fuzz::Harness("parquet-reader");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g->file.write(std::span<const std::uint8_t>(data, size));
  auto reader = pq::ParquetReader::open(g->file.path(), pq::ReaderOptions{kBatchRows});
  if (!reader) return 0;
  const pq::Schema& schema = (*reader)->schema();
  std::int64_t promised = 0;
  for (const auto& rg : (*reader)->metadata().row_groups) promised += rg.num_rows;

  std::int64_t rows = 0;
  std::size_t errors = 0;
  while (auto batch = (*reader)->next_batch()) {
    if (!*batch) {
      ++errors;
      continue;
    }
    const pq::RecordBatch& b = **batch;
    QMG_REQUIRE(b.num_rows > 0 && b.num_rows <= static_cast<std::int64_t>(kBatchRows),
                      "a batch of no rows or more than the batch size");
    QMG_REQUIRE(b.columns.size() == schema.fields.size(), "not one array per schema field");
    for (std::size_t f = 0; f < b.columns.size(); ++f) {
      QMG_REQUIRE(b.columns[f].length == b.num_rows, "an array of another length than its batch");
      check_array(b.columns[f], schema.fields[f].type);
    }
    rows += b.num_rows;
    (*reader)->recycle(std::move(**batch));
  }
  g_checked_in.reset();
  g_checked.clear();
  QMG_REQUIRE(rows <= promised, "more rows than the row groups promise");
  if (errors == 0) QMG_REQUIRE(rows == promised, "fewer rows than the row groups promise, without an error");
  return 0;
}
