// Page decompression for the codecs Parquet files use in practice.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/error/error.hpp"
#include "platform/parquet/format.hpp"

namespace platform::parquet {

// Largest decompressed page accepted, whatever a page header claims.
inline constexpr std::size_t kMaxPageSize = std::size_t{256} << 20;

// Decompresses `src` into exactly `dst_size` bytes at `dst`; anything else
// (a corrupt stream, a different size) is an error.
Result<void> decompress(Codec codec, const std::uint8_t* src, std::size_t src_size, std::uint8_t* dst,
                        std::size_t dst_size);

// Whether a page of `compressed` bytes can plausibly expand to
// `uncompressed` bytes under the codec (checked before allocating).
bool plausible_expansion(Codec codec, std::size_t compressed, std::size_t uncompressed);

}  // namespace platform::parquet
