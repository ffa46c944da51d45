/*
 * Turns footer metadata and raw file bytes into what the page reader starts from. read_page_header
 * decodes one page header, rereading a growing window when the header runs past the bytes read.
 * locate_chunks checks each column chunk of a row group against the file's data section and
 * records where it lies, its codec and its counts.
 */
#include "platform/parquet/column_chunk.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/parquet/encoding.hpp"

namespace platform::parquet {

Result<HeaderRead> read_page_header(const File& file, std::uint64_t offset, std::uint64_t end, std::size_t window,
                                    Bytes& buf) {
  // The caller must keep offset within end, or this unsigned difference wraps.
  std::uint64_t remaining = end - offset;
  window = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, window));
  for (;;) {
    scratch(buf, window);
    if (auto r = file.read_at(offset, window, buf.data()); !r) return fail(r.error());
    bool truncated = false;
    std::size_t len = 0;
    auto ph = decode_page_header(buf.data(), window, len, truncated);
    // window is the count of bytes actually read, so the caller knows how much of the page after
    // the header already sits in buf.
    if (ph) return HeaderRead{*ph, len, window};
    // Only a truncated header is retried, and only while a larger window could still hold more of
    // it.
    if (!truncated || window >= remaining || window >= kMaxHeaderSize) return fail(ph.error());
    // For example, a 64 KiB window grows to 256 KiB, 1 MiB, 4 MiB and then 16 MiB, cut short at
    // the chunk's end.
    window = static_cast<std::size_t>(std::min<std::uint64_t>({remaining, std::uint64_t{window} * 4, kMaxHeaderSize}));
  }
}

Result<std::vector<ChunkInfo>> locate_chunks(const RowGroup& rg, std::size_t g, std::size_t leaves,
                                             std::uint64_t data_end) {
  if (rg.num_rows < 0) return fail(fmt::format("Parquet error: row group {} has a negative row count", g));
  if (rg.columns.size() != leaves)
    return fail(fmt::format("Parquet error: row group {} has {} columns, the schema {}", g, rg.columns.size(), leaves));
  std::vector<ChunkInfo> chunks(leaves);
  bool described = false;
  for (std::size_t c = 0; c < leaves; ++c) {
    const ColumnChunk& cc = rg.columns[c];
    if (!cc.meta_data) continue;
    described = true;
    const ColumnMetaData& m = *cc.meta_data;
    // A chunk begins at its dictionary page when that page lies before the data pages; an absent
    // or zero dictionary offset is ignored.
    std::int64_t begin = m.data_page_offset;
    if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < begin)
      begin = *m.dictionary_page_offset;
    // Subtracting begin from data_end, rather than adding the size to begin, keeps the range check
    // from overflowing.
    if (begin < static_cast<std::int64_t>(kMagic.size()) || m.total_compressed_size < 0 ||
        static_cast<std::uint64_t>(begin) > data_end ||
        static_cast<std::uint64_t>(m.total_compressed_size) > data_end - static_cast<std::uint64_t>(begin))
      return fail(fmt::format("Parquet error: column chunk {} of row group {} lies outside the file", c, g));
    // Every row has at least one level entry in every column, and one page
    // (a dozen bytes at least) holds at most kMaxPageValues entries: a row
    // count beyond either is a forged or corrupt footer.
    std::uint64_t max_entries =
        (static_cast<std::uint64_t>(m.total_compressed_size) / 8 + 1) * static_cast<std::uint64_t>(kMaxPageValues);
    if (m.num_values < 0 || rg.num_rows > m.num_values || static_cast<std::uint64_t>(m.num_values) > max_entries)
      return fail(fmt::format("Parquet error: row group {} claims more rows than column chunk {} holds", g, c));
    ChunkInfo& info = chunks[c];
    info.begin = static_cast<std::uint64_t>(begin);
    info.end = static_cast<std::uint64_t>(begin + m.total_compressed_size);
    info.codec = m.codec;
    info.rows = rg.num_rows;
    info.values = m.num_values;
    info.offset_index_offset = cc.offset_index_offset;
    info.offset_index_length = cc.offset_index_length;
  }
  // A chunk without metadata keeps its zeroed entry; a row group that has rows fails only when
  // none of its chunks have metadata.
  if (rg.num_rows > 0 && !described)
    return fail(fmt::format("Parquet error: row group {} has rows but no column metadata", g));
  return chunks;
}

}  // namespace platform::parquet
