#include "core/src/dataset/parquet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace quorvane_marrowgate_core::dataset {
namespace {

namespace fs = std::filesystem;
using platform::log::Level;
using platform::log::ScopedCapture;

const fs::path kData = fs::path(QMG_SOURCE_DIR) / "platform/parquet/testdata";

// The row formulas of tools/parquet-fixtures/generate.mjs.
std::string id_of(int i) {
  if (i % 50 == 4) return "";
  if (i % 7 == 3) return "ид-" + std::to_string(i) + "-é";
  return "id-" + std::to_string(i);
}
float value_of(int i, int j) { return static_cast<float>(((i * 37 + j * 11) % 997) / 16.0 - 31); }

struct Fixture {
  std::string file;
  int rows;
  int width;
  std::string expect;
};

std::vector<Fixture> manifest() {
  std::ifstream in(kData / "manifest.tsv");
  std::vector<Fixture> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Fixture f;
    std::string rows, width;
    std::getline(fields, f.file, '\t');
    std::getline(fields, rows, '\t');
    std::getline(fields, width, '\t');
    std::getline(fields, f.expect, '\t');
    f.rows = std::stoi(rows);
    f.width = std::stoi(width);
    out.push_back(f);
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<float>>> read_all(platform::BoxStream<std::pair<std::string, std::vector<float>>>& s) {
  std::vector<std::pair<std::string, std::vector<float>>> out;
  while (auto p = s->next()) out.push_back(std::move(*p));
  return out;
}

class EveryFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(EveryFixture, YieldsTheRowsItWasWrittenWith) {
  const Fixture& f = GetParam();
  ScopedCapture capture;
  auto stream = stream_parquet_scan((kData / f.file).string());
  if (f.expect == "missing") {
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().message(),
              "Parquet file must contain `id` and `embedding` columns. Found columns: [\"key\", \"vector\"]");
    return;
  }
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  auto rows = read_all(*stream);
  if (f.expect == "drop") {
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(capture.events().empty());
    return;
  }
  if (f.expect == "warn-id") {
    EXPECT_TRUE(rows.empty());
    auto warns = capture.messages(Level::Warn);
    std::size_t batches = (static_cast<std::size_t>(f.rows) + 1023) / 1024;
    ASSERT_GE(warns.size(), batches);
    for (const auto& w : warns) EXPECT_EQ(w, "Column `id` is not a Utf8 StringArray, skipping batch");
    for (const auto& e : capture.events()) EXPECT_EQ(e.target, "quorvane_marrowgate_core::dataset");
    return;
  }
  EXPECT_TRUE(capture.events().empty());
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(f.rows));
  bool nulls = f.expect.starts_with("nulls");
  bool fsl = f.expect == "nulls-fsl";
  for (int i = 0; i < f.rows; ++i) {
    const auto& [id, emb] = rows[static_cast<std::size_t>(i)];
    bool null_id = nulls && i % 13 == 12;
    bool null_list = nulls && i % 10 == 9;
    ASSERT_EQ(id, null_id ? std::string() : id_of(i)) << f.file << " row " << i;
    std::vector<float> want;
    if (null_list) {
      if (fsl) want.assign(static_cast<std::size_t>(f.width), 0.0f);
    } else {
      for (int j = 0; j < f.width; ++j) want.push_back(nulls && j == 1 && i % 17 == 16 ? 0.0f : value_of(i, j));
    }
    ASSERT_EQ(emb, want) << f.file << " row " << i;
  }
  auto hint = (*stream)->size_hint();
  EXPECT_EQ(hint.lower, 0u);
  EXPECT_EQ(hint.upper, std::optional<std::size_t>(0));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EveryFixture, ::testing::ValuesIn(manifest()),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                           std::string n = info.param.file.substr(0, info.param.file.find('.'));
                           return n;
                         });

TEST(ParquetScan, ManifestListsFixtures) { EXPECT_GE(manifest().size(), 20u); }

}  // namespace
}  // namespace quorvane_marrowgate_core::dataset
