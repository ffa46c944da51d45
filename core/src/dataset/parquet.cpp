/*
 * Turns a Parquet file into a pull stream of (id, embedding) pairs. stream_parquet_scan opens the
 * reader, finds the indices of the two columns in the schema and hands the reader and both indices
 * to ParquetScanStream. Each next() drains a buffer of pairs; when the buffer is empty it calls
 * fill(), which reads one record batch and converts its rows into the buffer. A failed or skipped
 * batch leaves the buffer empty, so the loop moves on to the next batch. Once the reader has no
 * more batches the stream marks itself done and releases the reader, and from then on size_hint
 * has an exact upper bound.
 */
#include "core/src/dataset/parquet.hpp"

#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/parquet/reader.hpp"

namespace quorvane_marrowgate_core::dataset {
namespace {

constexpr std::string_view kTarget = "quorvane_marrowgate_core::dataset";

using Pair = std::pair<std::string, std::vector<float>>;
namespace pq = platform::parquet;

// ["a", "b"] with double quotes and backslashes escaped.
std::string quoted_list(const pq::Schema& schema) {
  std::string out = "[";
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : schema.fields[i].name) {
      // Each quote or backslash gets a backslash before it, so a column named a"b is listed as
      // "a\"b".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

class ParquetScanStream final : public platform::Stream<Pair> {
 public:
  ParquetScanStream(std::unique_ptr<pq::ParquetReader> reader, std::size_t id, std::size_t embedding)
      : reader_(std::move(reader)), id_(id), embedding_(embedding) {}

  std::optional<Pair> next() override {
    // A loop rather than an if, because a batch that failed or was skipped leaves the buffer empty
    // and fill() must run again until a pair appears or the reader ends.
    while (pos_ == buffer_.size()) {
      if (done_ || !fill()) return std::nullopt;
    }
    // Moving out leaves an emptied pair in its slot, which is never read again because pos_ only
    // moves forward.
    return std::move(buffer_[pos_++]);
  }

  platform::SizeHint size_hint() const override {
    // The lower bound is what is still buffered, and the upper bound is known only once the reader
    // has ended, since later batches are unread; a 1000-row batch with one pair taken gives {999,
    // none}.
    std::size_t buffered = buffer_.size() - pos_;
    platform::SizeHint h{buffered, std::nullopt};
    if (done_) h.upper = buffered;
    return h;
  }

 private:
  // Reads the next batch into the buffer; false once the reader is done.
  bool fill() {
    buffer_.clear();
    pos_ = 0;
    auto batch = reader_->next_batch();
    if (!batch) {
      done_ = true;
      reader_.reset();  // closes the file
      return false;
    }
    // A batch that failed to read still returns true, so next() keeps looping to the following
    // batch instead of ending the stream.
    if (!*batch) {
      platform::log::warn(kTarget, "Failed to read parquet record batch: {}", render(batch->error()));
      return true;
    }
    convert(**batch);
    // The batch goes back to the reader only after convert has copied every id and value into
    // owned strings and vectors.
    reader_->recycle(std::move(**batch));
    return true;
  }

  static std::string render(const platform::Error& e) {
    std::string out = e.message();
    // Appends the message of each cause after ": ", outermost first, giving one line such as
    // "Parquet error: cannot read column ...".
    for (const platform::Error* c = e.cause(); c; c = c->cause()) {
      out += ": ";
      out += c->message();
    }
    return out;
  }

  void convert(const pq::RecordBatch& batch) {
    const pq::Array& ids = batch.columns[id_];
    if (ids.kind != pq::TypeKind::Utf8) {
      platform::log::warn(kTarget, "Column `id` is not a Utf8 StringArray, skipping batch");
      return;
    }
    const pq::Array& emb = batch.columns[embedding_];
    bool usable = (emb.kind == pq::TypeKind::FixedSizeList || emb.kind == pq::TypeKind::List) && emb.child &&
                  emb.child->kind == pq::TypeKind::Float32;
    if (!usable) return;  // every row is dropped: the type is the same for all
    const float* values = emb.child->float32_data();
    buffer_.reserve(static_cast<std::size_t>(batch.num_rows));
    for (std::int64_t i = 0; i < batch.num_rows; ++i) {
      // offsets[i] and offsets[i+1] bound the values of row i in the child array, so the embedding
      // length is their difference; offsets 8 and 12 give 4 floats.
      auto b = emb.offsets[static_cast<std::size_t>(i)], e = emb.offsets[static_cast<std::size_t>(i) + 1];
      // One block copy per row.
      buffer_.emplace_back(std::string(ids.string_at(i)), std::vector<float>(values + b, values + e));
    }
  }

  std::unique_ptr<pq::ParquetReader> reader_;
  // Column positions within each batch, taken from the schema when the file is opened.
  std::size_t id_;
  std::size_t embedding_;
  std::vector<Pair> buffer_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace

platform::Result<platform::BoxStream<Pair>> stream_parquet_scan(std::string path) {
  auto reader = pq::ParquetReader::open(path);
  if (!reader) return platform::fail(reader.error());
  const pq::Schema& schema = (*reader)->schema();
  auto id = schema.find("id");
  auto embedding = schema.find("embedding");
  // Only the presence of the two columns is checked here; their types are checked batch by batch
  // in convert.
  if (!id || !embedding)
    return platform::fail(
        fmt::format("Parquet file must contain `id` and `embedding` columns. Found columns: {}", quoted_list(schema)));
  return platform::BoxStream<Pair>(std::make_unique<ParquetScanStream>(std::move(*reader), *id, *embedding));
}

}  // namespace quorvane_marrowgate_core::dataset
