/*
 * Decompresses one Parquet page body into a caller-sized buffer and judges whether a page's
 * compressed and uncompressed sizes are believable for its codec. decompress picks the library by
 * codec and succeeds only when the output is exactly cap bytes, the uncompressed size from the
 * page header; a shorter or longer result is an error. plausible_expansion needs no decoding, only
 * the two sizes. Gzip pages may hold several members in a row, and legacy LZ4 may be Hadoop-framed
 * or a single raw block, so those two paths loop or fall back.
 */
#include "platform/parquet/codec.hpp"

#include <brotli/decode.h>
#include <lz4.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace platform::parquet {
namespace {

// Inflates gzip or zlib members one after another into dst; together they must fill exactly cap
// bytes.
Result<void> inflate_gzip(const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t cap) {
  // z_stream counts in uInt, so larger sizes would be cut short by the casts below.
  if (n > UINT_MAX || cap > UINT_MAX) return fail("gzip page is too large");
  std::size_t produced = 0;
  std::size_t consumed = 0;
  // Several gzip members may follow one another.
  while (consumed < n && produced <= cap) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Window bits 15 + 32 let zlib detect a gzip or zlib header itself; a fresh stream for each
    // member starts header parsing again.
    if (inflateInit2(&zs, 15 + 32) != Z_OK) return fail("gzip: cannot initialise the decoder");
    zs.next_in = const_cast<Bytef*>(src + consumed);
    zs.avail_in = static_cast<uInt>(n - consumed);
    zs.next_out = dst + produced;
    zs.avail_out = static_cast<uInt>(cap - produced);
    // Z_FINISH decodes a whole member in one call, so anything but Z_STREAM_END fails the page.
    // That includes a member that is cut short or one that needs more room than is left.
    int rc = inflate(&zs, Z_FINISH);
    std::size_t in_used = (n - consumed) - zs.avail_in;
    std::size_t out_used = (cap - produced) - zs.avail_out;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return fail(fmt::format("gzip: corrupt stream (code {})", rc));
    consumed += in_used;
    produced += out_used;
    // Stopping when nothing was consumed avoids an endless loop, and stopping once dst is full
    // ignores any bytes after the last member.
    if (in_used == 0) break;
    if (produced == cap) break;
  }
  if (produced != cap) return fail("gzip: decompressed size does not match the page header");
  return {};
}

}  // namespace

// Integer division sets the ratio bound, e.g. Snappy with c = 100 allows u up to 3743, since 3743
// / 32 = 116 <= 116.
bool plausible_expansion(Codec codec, std::size_t c, std::size_t u) {
  if (u > kMaxPageSize) return false;
  switch (codec) {
    case Codec::Uncompressed:
      return u == c;
    case Codec::Snappy:
      return u / 32 <= c + 16;
    case Codec::Lz4:
    case Codec::Lz4Raw:
      return u / 256 <= c + 16;
    case Codec::Gzip:
      return u / 1100 <= c + 64;
    default:
      return true;  // zstd and brotli: only the absolute limit
  }
}

Result<void> decompress(Codec codec, const std::uint8_t* src, std::size_t n, std::uint8_t* dst,
                        std::size_t cap) {
  switch (codec) {
    case Codec::Uncompressed:
      if (n != cap) return fail("uncompressed page size does not match the page header");
      if (n) std::memcpy(dst, src, n);
      return {};
    case Codec::Snappy: {
      std::size_t len = 0;
      // The length prefix is checked against cap first, so RawUncompress writes exactly cap bytes
      // into dst.
      if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(src), n, &len) || len != cap)
        return fail("snappy: corrupt page or size mismatch");
      if (!snappy::RawUncompress(reinterpret_cast<const char*>(src), n, reinterpret_cast<char*>(dst)))
        return fail("snappy: corrupt page");
      return {};
    }
    case Codec::Gzip:
      return inflate_gzip(src, n, dst, cap);
    case Codec::Zstd: {
      // A page may hold several frames; ZSTD_decompress handles them.
      std::size_t rc = ZSTD_decompress(dst, cap, src, n);
      if (ZSTD_isError(rc)) return fail(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
      // ZSTD_decompress reports an error when the frames need more than cap bytes, so a short
      // count is the only mismatch left here.
      if (rc != cap) return fail("zstd: decompressed size does not match the page header");
      return {};
    }
    case Codec::Lz4Raw: {
      // LZ4's API takes int sizes.
      if (n > INT_MAX || cap > INT_MAX) return fail("lz4: page is too large");
      int rc = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                   static_cast<int>(n), static_cast<int>(cap));
      if (rc < 0 || static_cast<std::size_t>(rc) != cap) return fail("lz4: corrupt page or size mismatch");
      return {};
    }
    case Codec::Lz4: {
      // The legacy codec: Hadoop framing (big-endian decompressed and
      // compressed sizes before each block), else a raw block.
      std::size_t pos = 0, out = 0;
      bool framed = true;
      while (pos < n) {
        if (n - pos < 8) {
          framed = false;
          break;
        }
        auto be32 = [&](std::size_t at) {
          return (std::uint32_t{src[at]} << 24) | (std::uint32_t{src[at + 1]} << 16) |
                 (std::uint32_t{src[at + 2]} << 8) | std::uint32_t{src[at + 3]};
        };
        std::uint32_t usz = be32(pos), csz = be32(pos + 4);
        // Each block's compressed bytes must lie inside the page and its output inside what is
        // left of dst; otherwise the page is not taken as Hadoop-framed.
        if (csz > n - pos - 8 || usz > cap - out) {
          framed = false;
          break;
        }
        int rc = LZ4_decompress_safe(reinterpret_cast<const char*>(src + pos + 8), reinterpret_cast<char*>(dst + out),
                                     static_cast<int>(csz), static_cast<int>(usz));
        if (rc < 0 || static_cast<std::uint32_t>(rc) != usz) {
          framed = false;
          break;
        }
        pos += 8 + csz;
        out += usz;
      }
      // If the framing breaks anywhere or does not fill dst, the whole page is decoded again as
      // one raw block from the start, overwriting any partial output.
      if (framed && out == cap) return {};
      if (n > INT_MAX || cap > INT_MAX) return fail("lz4: page is too large");
      int rc = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                   static_cast<int>(n), static_cast<int>(cap));
      if (rc < 0 || static_cast<std::size_t>(rc) != cap) return fail("lz4: corrupt page or size mismatch");
      return {};
    }
    case Codec::Brotli: {
      // out carries the capacity in and the bytes written back.
      std::size_t out = cap;
      if (BrotliDecoderDecompress(n, src, &out, dst) != BROTLI_DECODER_RESULT_SUCCESS || out != cap)
        return fail("brotli: corrupt page or size mismatch");
      return {};
    }
    case Codec::Lzo:
      return fail("the LZO codec is not supported");
  }
  // Reached for codec values outside the enumerators, such as a number read from a file.
  return fail(fmt::format("unknown compression codec {}", static_cast<int>(codec)));
}

}  // namespace platform::parquet
