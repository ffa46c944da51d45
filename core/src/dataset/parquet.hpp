// The Parquet input stream: (id, embedding) pairs from a Parquet file with
// a Utf8 column `id` and a FixedSizeList<Float32> or List<Float32> column
// `embedding`.
//
// stream_parquet_scan opens the file, reads its metadata and checks the two
// columns; the stream then reads record batches of at most 1024 rows, one
// at a time, only when its buffered pairs are used up. A batch that fails to
// read, or whose `id` column is not a Utf8 string array, is logged at WARN
// and yields nothing; rows whose embedding column has any other type are
// dropped without a message. Null markers are not consulted: a null id
// reads as an empty text, a null list as an empty embedding (a null
// fixed-size list as zeros) and a null value as 0.0.
//
// Log target: "quorvane_marrowgate_core::dataset". Thread-safety: a stream
// is used by one thread at a time; it decodes on the calling thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/stream/stream.hpp"

namespace quorvane_marrowgate_core::dataset {

// Errors are returned unchanged: the operating system's error when the file
// cannot be opened, the Parquet reader's error for unreadable metadata, and
// "Parquet file must contain `id` and `embedding` columns. Found columns: [...]".
// A FIFO, which cannot be read at offsets, fails at once as a file too
// small for Parquet, without waiting for a writer.
platform::Result<platform::BoxStream<std::pair<std::string, std::vector<float>>>> stream_parquet_scan(
    std::string path);

}  // namespace quorvane_marrowgate_core::dataset
