// The Parquet input stream: dataset::stream_parquet_scan over the input as
// a file, read to the end.
//
// Properties, against the file's schema and footer as the reader sees them:
// - never more pairs than the row groups promise; exactly that many when no
//   batch was refused (no WARN), the `id` column is Utf8 and `embedding` a
//   List or FixedSizeList of Float32; none when `embedding` is of another
//   type;
// - with a FixedSizeList embedding every pair holds the list size;
// - every id is UTF-8.
#include <cstdint>
#include <string>

#include "core/src/dataset/parquet.hpp"
#include "fuzz/common.hpp"
#include "platform/parquet/reader.hpp"

namespace dataset = quorvane_marrowgate_core::dataset;
namespace pq = platform::parquet;

namespace {
qmg_fuzz::Harness* g;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g = new qmg_fuzz::Harness("parquet-stream");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g->file.write(std::span<const std::uint8_t>(data, size));
  g->log.reset();
  auto stream = dataset::stream_parquet_scan(g->file.path());
  if (!stream) return 0;

  auto reader = pq::ParquetReader::open(g->file.path());
  QMG_REQUIRE(reader.has_value(), "the stream opened a file that the reader refuses");
  const pq::Schema& schema = (*reader)->schema();
  std::int64_t promised = 0;
  for (const auto& rg : (*reader)->metadata().row_groups) promised += rg.num_rows;
  const auto id = schema.find("id");
  const auto embedding = schema.find("embedding");
  QMG_REQUIRE(id && embedding, "the stream opened a file without `id` and `embedding`");
  const pq::DataType& id_type = schema.fields[*id].type;
  const pq::DataType& emb_type = schema.fields[*embedding].type;
  const bool usable = (emb_type.kind == pq::TypeKind::List || emb_type.kind == pq::TypeKind::FixedSizeList) &&
                      emb_type.child && emb_type.child->kind == pq::TypeKind::Float32;

  std::int64_t pairs = 0;
  while (auto pair = (*stream)->next()) {
    ++pairs;
    QMG_REQUIRE(usable, "a pair from an embedding column of another type", emb_type.to_string());
    if (emb_type.kind == pq::TypeKind::FixedSizeList)
      QMG_REQUIRE(pair->second.size() == static_cast<std::size_t>(emb_type.list_size),
                        "a fixed-size embedding of another size");
    QMG_REQUIRE(qmg_fuzz::valid_utf8(pair->first), "an id that is not UTF-8");
  }
  QMG_REQUIRE(pairs <= promised, "more pairs than the row groups promise");
  if (g->log.warns() == 0 && usable && id_type.kind == pq::TypeKind::Utf8)
    QMG_REQUIRE(pairs == promised, "fewer pairs than the row groups promise, without a WARN");
  return 0;
}
