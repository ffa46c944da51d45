// Files a hostile writer would make, built page by page: counts that the
// bytes cannot back, pages without values. Every one must end in values or
// a batch error, quickly and in bounded memory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "platform/parquet/reader.hpp"
#include "platform/parquet/test_writer.hpp"

namespace platform::parquet {
namespace {

using namespace forge;

struct Outcome {
  std::int64_t rows = 0;
  std::vector<std::string> errors;  // each failed batch's whole error chain
};

std::string chain(const Error& e) {
  std::string out = e.message();
  for (const Error* c = e.cause(); c; c = c->cause()) out += ": " + c->message();
  return out;
}

Outcome drain_bytes(const Raw& bytes) {
  TempFile f(bytes);
  auto r = ParquetReader::open(f.path());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  Outcome o;
  if (!r) return o;
  while (auto b = (*r)->next_batch()) {
    if (*b) {
      o.rows += (*b)->num_rows;
    } else {
      o.errors.push_back(chain(b->error()));
    }
  }
  return o;
}

Raw zstd(const Raw& in) {
  Raw out(ZSTD_compressBound(in.size()));
  std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 1);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

const std::vector<Elem> kOptionalFloat{{"schema", -1, 0, 1}, {"x", kFloat, kOptional}};

// A v2 page whose rows are all null: its value section is empty, and
// decompresses to no bytes at all.
TEST(Hostile, PageWithoutValuesReadsAsNulls) {
  Raw defs = rle_run(3, 0, 1);
  Page p;
  p.type = PageType::DataPageV2;
  p.num_values = 3;
  p.num_rows = 3;
  p.def_bytes = static_cast<std::int32_t>(defs.size());
  p.is_compressed = true;
  p.body = cat({defs, zstd({})});
  p.uncompressed_size = p.def_bytes;
  Outcome o = drain_bytes(build_file(kOptionalFloat, {Group{{chunk({"x"}, kFloat, {p}, Codec::Zstd)}, 3}}));
  EXPECT_TRUE(o.errors.empty()) << o.errors[0];
  EXPECT_EQ(o.rows, 3);
}

}  // namespace
}  // namespace platform::parquet
