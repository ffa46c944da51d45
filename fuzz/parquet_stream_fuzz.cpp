// The Parquet input stream: dataset::stream_parquet_scan over the input as
// a file, read to the end.
//
// Properties, against the file's schema and footer as the reader sees them:
// - never more pairs than the row groups promise; exactly that many when no
//   batch was refused (no WARN), the `id` column is Utf8 and `embedding` a
//   List or FixedSizeList of Float32; none when `embedding` is of another
//   type;
// - with a FixedSizeList embedding every pair holds the list size;
// - every id is UTF-8;
// - every pair is one row of the file: the seeds rownum_*.parquet (made by
//   tools/parquet-fixtures/fuzz_seeds.mjs) hold in row i the id
//   "r<i>-<h(i)>" and the embedding [4i + 0.25, 4i + 1.25, 4i + 2.25,
//   4i + 3.25], so a pair whose id and embedding each name a row must name
//   the same one, whatever the fuzzer changed in the pages' headers and
//   bodies or in the offset indexes (the pages are gzip-coded, whose
//   checksum keeps changed values from passing for other rows'). Moving
//   whole pages makes a file whose rows do pair other rows' values, which
//   no reader can tell; so the pairs are checked where every column chunk
//   is still laid out as its footer says: page after page from its first
//   offset to its end, by their headers or, past a header that does not
//   decode, by the chunk's offset index. Nor are they checked where a
//   page's dictionary indices lie outside the checksum (a chunk of another
//   codec, or a v2 page that leaves its values uncompressed, as
//   rownum_pw_list_v2_dict's do): a changed index there names another
//   row's value in a page as valid as any.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/src/dataset/parquet.hpp"
#include "fuzz/common.hpp"
#include "platform/parquet/reader.hpp"

namespace dataset = quorvane_marrowgate_core::dataset;
namespace pq = platform::parquet;

namespace {
qmg_fuzz::Harness* g;

// The check digits of row i's id (as the seed generator computes them).
std::uint32_t row_hash(std::uint64_t i) {
  std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  return h;
}

// The row an id names, if it is one of the seeds' ids.
std::optional<std::uint64_t> row_of_id(const std::string& id) {
  if (id.size() < 11 || id[0] != 'r') return std::nullopt;
  std::size_t dash = id.find('-');
  if (dash == std::string::npos || id.size() - dash - 1 != 8) return std::nullopt;
  std::uint64_t i = 0;
  auto [p, ec] = std::from_chars(id.data() + 1, id.data() + dash, i);
  if (ec != std::errc() || p != id.data() + dash || i >= (1u << 20)) return std::nullopt;
  std::uint32_t h = 0;
  auto [q, ec2] = std::from_chars(id.data() + dash + 1, id.data() + id.size(), h, 16);
  if (ec2 != std::errc() || q != id.data() + id.size() || h != row_hash(i)) return std::nullopt;
  return i;
}

// Whether every column chunk of the file's footer is a gzip-coded run of
// pages from its first offset to its end, none of them with dictionary
// indices left uncompressed (see the top of this file).
bool laid_out_as_footer_says(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return false;
  std::uint32_t footer_len;
  std::memcpy(&footer_len, data + size - 8, 4);
  if (footer_len > size - 12) return false;
  const std::size_t data_end = size - 8 - footer_len;
  auto md = pq::decode_file_metadata(data + data_end, footer_len);
  if (!md) return false;
  for (const auto& rg : md->row_groups) {
    for (const auto& cc : rg.columns) {
      if (!cc.meta_data) return false;
      const auto& m = *cc.meta_data;
      if (m.codec != pq::Codec::Gzip) return false;
      std::int64_t begin = m.data_page_offset;
      if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < begin)
        begin = *m.dictionary_page_offset;
      if (begin < 4 || m.total_compressed_size < 0 || static_cast<std::uint64_t>(begin) > data_end ||
          static_cast<std::uint64_t>(m.total_compressed_size) > data_end - static_cast<std::uint64_t>(begin))
        return false;
      std::vector<pq::PageLocation> index;
      if (cc.offset_index_offset && cc.offset_index_length && *cc.offset_index_offset >= 0 &&
          *cc.offset_index_length >= 0 &&
          static_cast<std::uint64_t>(*cc.offset_index_offset) + static_cast<std::uint64_t>(*cc.offset_index_length) <= size)
        if (auto pages = pq::decode_offset_index(data + *cc.offset_index_offset, *cc.offset_index_length))
          index = std::move(*pages);
      const std::uint64_t end = static_cast<std::uint64_t>(begin + m.total_compressed_size);
      std::uint64_t at = static_cast<std::uint64_t>(begin);
      while (at < end) {
        std::size_t len = 0;
        bool truncated = false;
        std::uint64_t next = 0;
        if (auto h = pq::decode_page_header(data + at, end - at, len, truncated)) {
          const auto* v2 = h->data_page_v2 ? &*h->data_page_v2 : nullptr;
          if (v2 && !v2->is_compressed &&
              (v2->encoding == pq::Encoding::RleDictionary || v2->encoding == pq::Encoding::PlainDictionary))
            return false;
          next = at + len + static_cast<std::uint64_t>(h->compressed_page_size);
        } else {
          for (const auto& l : index)
            if (l.offset >= 0 && static_cast<std::uint64_t>(l.offset) == at && l.compressed_page_size > 0)
              next = at + static_cast<std::uint64_t>(l.compressed_page_size);
        }
        if (next <= at || next > end) return false;
        at = next;
      }
    }
  }
  return true;
}

// The row an embedding names, if it is one of the seeds' embeddings.
std::optional<std::uint64_t> row_of_embedding(const std::vector<float>& e) {
  if (e.size() != 4 || !(e[0] >= 0.25f) || !(e[0] < static_cast<float>(1u << 22))) return std::nullopt;
  auto i = static_cast<std::uint64_t>(e[0] / 4);
  for (std::size_t j = 0; j < 4; ++j)
    if (e[j] != static_cast<float>(4 * i + j) + 0.25f) return std::nullopt;
  return i;
}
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

  const bool check_rows = laid_out_as_footer_says(data, size);
  std::int64_t pairs = 0;
  while (auto pair = (*stream)->next()) {
    ++pairs;
    QMG_REQUIRE(usable, "a pair from an embedding column of another type", emb_type.to_string());
    if (emb_type.kind == pq::TypeKind::FixedSizeList)
      QMG_REQUIRE(pair->second.size() == static_cast<std::size_t>(emb_type.list_size),
                        "a fixed-size embedding of another size");
    QMG_REQUIRE(qmg_fuzz::valid_utf8(pair->first), "an id that is not UTF-8");
    auto id_row = row_of_id(pair->first);
    auto embedding_row = row_of_embedding(pair->second);
    QMG_REQUIRE(!check_rows || !id_row || !embedding_row || *id_row == *embedding_row,
                "a pair of the id of one row and the embedding of another",
                pair->first + " with the embedding of row " + std::to_string(*embedding_row));
  }
  QMG_REQUIRE(pairs <= promised, "more pairs than the row groups promise");
  if (g->log.warns() == 0 && usable && id_type.kind == pq::TypeKind::Utf8)
    QMG_REQUIRE(pairs == promised, "fewer pairs than the row groups promise, without a WARN");
  return 0;
}
