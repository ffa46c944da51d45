// Going on after a damaged page: the reader resumes at a later page only
// where the file agrees with itself about where that page lies and which
// row it begins with; a resume point that anything contradicts costs the
// rest of the row group instead, so that every row read pairs the values
// of one row of the file in every column.
//
// The files: 80 rows; the column under test in eight pages of ten rows,
// the other column in two pages of forty. Row i has the id "r<i>" and the
// embedding [i, i + 0.5]; page 3 (rows 30 to 39) of the column under test
// is the damaged one.
#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "platform/parquet/reader.hpp"
#include "platform/parquet/test_writer.hpp"

namespace platform::parquet {
namespace {

using namespace forge;

constexpr std::int64_t kRows = 80;
constexpr std::int64_t kPageRows = 10;
constexpr std::size_t kDamaged = 3;

Raw zstd(const Raw& in) {
  Raw out(ZSTD_compressBound(in.size()));
  std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 1);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::vector<std::string> ids_of(std::int64_t first, std::int64_t n) {
  std::vector<std::string> out;
  for (std::int64_t i = first; i < first + n; ++i) out.push_back("r" + std::to_string(i));
  return out;
}

// Rows [first, first + n) of `embedding`: levels and values, zstd-coded
// (v1: the whole body; v2: the values behind plain levels).
Page embedding_page(std::int64_t first, std::int64_t n, bool v2) {
  std::vector<int> reps;
  std::vector<float> values;
  for (std::int64_t i = first; i < first + n; ++i) {
    reps.insert(reps.end(), {0, 1});
    values.insert(values.end(), {static_cast<float>(i), static_cast<float>(i) + 0.5f});
  }
  Raw rep = bit_packed(reps, 1), def = rle_run(reps.size(), 3, 2), vals = floats(values);
  Page p;
  p.num_values = static_cast<std::int32_t>(reps.size());
  p.first_row = first;
  if (v2) {
    p.type = PageType::DataPageV2;
    p.num_rows = static_cast<std::int32_t>(n);
    p.rep_bytes = static_cast<std::int32_t>(rep.size());
    p.def_bytes = static_cast<std::int32_t>(def.size());
    p.is_compressed = true;
    p.body = cat({rep, def, zstd(vals)});
    p.uncompressed_size = static_cast<std::int32_t>(rep.size() + def.size() + vals.size());
  } else {
    Raw raw = cat({v1_levels(rep), v1_levels(def), vals});
    p.body = zstd(raw);
    p.uncompressed_size = static_cast<std::int32_t>(raw.size());
  }
  return p;
}

// Rows [first, first + n) of `id`, plain and uncompressed.
Page id_page(std::int64_t first, std::int64_t n, bool v2) {
  Page p = v1_page(strings(ids_of(first, n)), n);
  p.first_row = first;
  if (v2) {
    p.type = PageType::DataPageV2;
    p.num_rows = static_cast<std::int32_t>(n);
  }
  return p;
}

enum class Col { Id, Embedding };

// How page 3 is damaged.
enum class Fault {
  Body,    // its values do not decode (the embedding's do not decompress)
  Header,  // its header's bytes are garbled
  Kind,    // its header calls it an index page
};

// What else of the file is wrong.
enum class Forged {
  None,
  CountsDouble,   // the damaged page's header counts 20 rows where it holds 10
  IndexToPage6,   // the index entry of page 4 gives page 6's offset
  IndexShifted,   // the index entries of pages 4 and 5 give pages 6 and 7's offsets; 6 and 7 have none
  IndexFirstRow,  // the index gives page 3 the first row 31
  IndexNextRow,   // the index gives page 4 the first row 41
  ExtraLevels,    // the damaged page's header counts two levels the footer does not
};

// Rows [first, end) of the row group.
struct Span {
  std::int64_t first, end;
};

struct ResumeCase {
  const char* name;
  Col column;  // the column under test
  bool v2;     // its data page version
  bool index;  // whether it has an offset index
  Fault fault;
  Forged forged;
  bool page6_header_garbled;  // a second damaged page, three pages on
  std::vector<Span> read;     // the rows read
  std::size_t errors = 1;     // failed batches
};

const std::vector<Span> kResumed{{0, 30}, {40, 80}};
const std::vector<Span> kRestLost{{0, 30}};
const std::vector<Span> kGroupLost{};

Raw build(const ResumeCase& c) {
  std::vector<Page> pages;
  for (std::size_t k = 0; k < kRows / kPageRows; ++k) {
    auto first = static_cast<std::int64_t>(k) * kPageRows;
    pages.push_back(c.column == Col::Id ? id_page(first, kPageRows, c.v2) : embedding_page(first, kPageRows, c.v2));
  }
  Page& bad = pages[kDamaged];
  if (c.fault == Fault::Header) {
    bad.garbled_header = true;
  } else if (c.fault == Fault::Kind) {
    bad.type = PageType::IndexPage;
  } else if (c.column == Col::Id) {
    bad.body.resize(bad.body.size() - 1);  // the last id runs past the page
  } else {
    for (std::size_t i = c.v2 ? static_cast<std::size_t>(bad.rep_bytes + bad.def_bytes) : 0; i < bad.body.size(); ++i)
      bad.body[i] ^= 0x5a;
  }
  if (c.page6_header_garbled) pages[6].garbled_header = true;
  if (c.forged == Forged::CountsDouble) {
    if (c.v2) bad.num_rows = 2 * kPageRows;
    if (c.column == Col::Id) bad.num_values = 2 * kPageRows;
  }
  std::optional<std::int64_t> footer_levels;
  if (c.forged == Forged::ExtraLevels) {
    footer_levels = 0;
    for (const Page& p : pages) *footer_levels += p.num_values;
    bad.num_values += 2;
  }
  if (c.forged == Forged::IndexToPage6) pages[kDamaged + 1].indexed_at_page = kDamaged + 3;
  if (c.forged == Forged::IndexShifted) {
    pages[kDamaged + 1].indexed_at_page = kDamaged + 3;
    pages[kDamaged + 2].indexed_at_page = kDamaged + 4;
    pages[kDamaged + 3].left_out_of_index = true;
    pages[kDamaged + 4].left_out_of_index = true;
  }
  if (c.forged == Forged::IndexFirstRow) bad.indexed_first_row = 31;
  if (c.forged == Forged::IndexNextRow) pages[kDamaged + 1].indexed_first_row = 41;

  Chunk ids = c.column == Col::Id ? chunk({"id"}, kByteArray, pages)
                                  : chunk({"id"}, kByteArray, {id_page(0, 40, false), id_page(40, 40, false)});
  Chunk emb = c.column == Col::Embedding
                  ? chunk(kListPath, kFloat, pages, Codec::Zstd)
                  : chunk(kListPath, kFloat, {embedding_page(0, 40, false), embedding_page(40, 40, false)}, Codec::Zstd);
  (c.column == Col::Id ? ids : emb).offset_index = c.index;
  (c.column == Col::Id ? ids : emb).num_values = footer_levels;
  return build_file(kIdAndList, {Group{{ids, emb}, kRows}});
}

class Resume : public ::testing::TestWithParam<ResumeCase> {};

// Exactly the rows that can be placed are read, each with its own
// embedding, and a failed batch stands for each run of the others.
TEST_P(Resume, ReadsEveryRowItCanPlaceAndOnlyThose) {
  const ResumeCase& c = GetParam();
  RowsRead got = read_ids_and_embeddings(build(c));
  ASSERT_EQ(got.errors.size(), c.errors);
  for (const auto& e : got.errors)
    EXPECT_NE(e.find(c.column == Col::Id ? "`id`" : "`embedding`"), std::string::npos) << e;
  std::vector<std::string> want_ids;
  std::vector<std::vector<float>> want_embeddings;
  for (const Span& span : c.read) {
    for (std::int64_t i = span.first; i < span.end; ++i) {
      want_ids.push_back("r" + std::to_string(i));
      want_embeddings.push_back({static_cast<float>(i), static_cast<float>(i) + 0.5f});
    }
  }
  EXPECT_EQ(got.ids, want_ids);
  EXPECT_EQ(got.embeddings, want_embeddings);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, Resume,
    ::testing::Values(
        // The next page is located, and reading goes on there: from the
        // offset index, from a v2 header and the levels that bear it out,
        // from a flat page's v1 header and the pages after it.
        ResumeCase{"EmbeddingV1IndexBody", Col::Embedding, false, true, Fault::Body, Forged::None, false, kResumed},
        ResumeCase{"EmbeddingV1IndexHeader", Col::Embedding, false, true, Fault::Header, Forged::None, false, kResumed},
        ResumeCase{"EmbeddingV2Body", Col::Embedding, true, false, Fault::Body, Forged::None, false, kResumed},
        ResumeCase{"EmbeddingV2IndexBody", Col::Embedding, true, true, Fault::Body, Forged::None, false, kResumed},
        ResumeCase{"IdV1Body", Col::Id, false, false, Fault::Body, Forged::None, false, kResumed},
        ResumeCase{"IdV2Body", Col::Id, true, false, Fault::Body, Forged::None, false, kResumed},
        ResumeCase{"IdV1IndexBody", Col::Id, false, true, Fault::Body, Forged::None, false, kResumed},
        ResumeCase{"IdV1IndexHeader", Col::Id, false, true, Fault::Header, Forged::None, false, kResumed},
        ResumeCase{"EmbeddingV1IndexKind", Col::Embedding, false, true, Fault::Kind, Forged::None, false, kResumed},
        // Two damaged pages: each costs its own rows where the first's
        // rows are borne out by more than its header.
        ResumeCase{"EmbeddingV2BodyAndPage6", Col::Embedding, true, false, Fault::Body, Forged::None, true,
                   {{0, 30}, {40, 59}}, 2},
        ResumeCase{"EmbeddingV1IndexBodyAndPage6", Col::Embedding, false, true, Fault::Body, Forged::None, true,
                   {{0, 30}, {40, 60}, {70, 80}}, 2},
        ResumeCase{"IdV1BodyAndPage6", Col::Id, false, false, Fault::Body, Forged::None, true, kRestLost},
        // Nothing locates the next page: the levels are lost with the
        // values (and with them whether row 29 ends in page 3), or the
        // page's size with its header.
        ResumeCase{"EmbeddingV1Body", Col::Embedding, false, false, Fault::Body, Forged::None, false, {{0, 29}}},
        ResumeCase{"EmbeddingV2Header", Col::Embedding, true, false, Fault::Header, Forged::None, false, {{0, 29}}},
        // A page of another kind holds rows that nothing counts: it is not
        // passed over as if it held none.
        ResumeCase{"EmbeddingV1Kind", Col::Embedding, false, false, Fault::Kind, Forged::None, false, {{0, 29}}},
        ResumeCase{"IdV2Kind", Col::Id, true, false, Fault::Kind, Forged::None, false, kRestLost},
        // What would locate it is contradicted by the rest of the file.
        // (An index out of file order is not used at all; one that gives
        // page 3 another first row does not place it; either way nothing
        // tells whether row 29 ends in page 3.)
        ResumeCase{"EmbeddingV1IndexToPage6", Col::Embedding, false, true, Fault::Body, Forged::IndexToPage6, false,
                   {{0, 29}}},
        ResumeCase{"EmbeddingV1IndexToPage6Header", Col::Embedding, false, true, Fault::Header, Forged::IndexToPage6,
                   false, {{0, 29}}},
        ResumeCase{"EmbeddingV1IndexShifted", Col::Embedding, false, true, Fault::Body, Forged::IndexShifted, false,
                   kRestLost},
        ResumeCase{"EmbeddingV1IndexShiftedHeader", Col::Embedding, false, true, Fault::Header, Forged::IndexShifted,
                   false, kRestLost},
        ResumeCase{"IdV1IndexShifted", Col::Id, false, true, Fault::Body, Forged::IndexShifted, false, kRestLost},
        ResumeCase{"EmbeddingV1IndexFirstRow", Col::Embedding, false, true, Fault::Body, Forged::IndexFirstRow, false,
                   {{0, 29}}},
        // Page 4 is not where the index numbers it: its rows are lost as it
        // is entered, and the rest with them.
        ResumeCase{"EmbeddingV1IndexNextRow", Col::Embedding, false, true, Fault::Body, Forged::IndexNextRow, false,
                   kRestLost, 2},
        ResumeCase{"EmbeddingV2CountsDouble", Col::Embedding, true, false, Fault::Body, Forged::CountsDouble, false,
                   kRestLost},
        ResumeCase{"EmbeddingV2CountsDoubleAndPage6", Col::Embedding, true, false, Fault::Body, Forged::CountsDouble,
                   true, kRestLost},
        ResumeCase{"IdV1CountsDouble", Col::Id, false, false, Fault::Body, Forged::CountsDouble, false, kRestLost},
        ResumeCase{"IdV2CountsDouble", Col::Id, true, false, Fault::Body, Forged::CountsDouble, false, kRestLost},
        ResumeCase{"IdV1IndexCountsDouble", Col::Id, false, true, Fault::Body, Forged::CountsDouble, false, kRestLost},
        ResumeCase{"IdV1CountsDoubleAndPage6", Col::Id, false, false, Fault::Body, Forged::CountsDouble, true,
                   kRestLost},
        // The index places the next page, and the levels of the damaged
        // one bear it out: the header's count, which they contradict, is
        // not used.
        ResumeCase{"EmbeddingV2IndexCountsDouble", Col::Embedding, true, true, Fault::Body, Forged::CountsDouble,
                   false, kResumed},
        // The chunk's pages do not hold the levels its footer counts: none
        // of its rows can be placed.
        ResumeCase{"EmbeddingV1IndexExtraLevels", Col::Embedding, false, true, Fault::Body, Forged::ExtraLevels, false,
                   kGroupLost},
        ResumeCase{"IdV1ExtraLevels", Col::Id, false, false, Fault::Body, Forged::ExtraLevels, false, kGroupLost}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::parquet
