// Whole scans through the built program with screening models of many
// support vectors. A weight file of under a megabyte holds 60 000
// one-value support vectors, whose kernel matrix against one batch of 5000
// records is 1.2 GB in one piece; the scan screens it block by block and
// stays within the memory of an ordinary scan.
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"
#include "tests/support/files.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The sanitizer build, slow at arithmetic, screens a tenth of them (the
// unit tests cut its kernels in blocks there).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSupportVectors = 6'000;
#else
constexpr std::size_t kSupportVectors = 60'000;
#endif
constexpr std::size_t kRecords = 5000;

// Half the support vectors at +1 labelled +1, half at -1 labelled -1, every
// coefficient 1, bias 0: for both kernels the decision value of a record
// [x] has the sign of x (Linear: n_sv x; Rbf: n_sv / 2 (exp(-(x - 1)^2) -
// exp(-(x + 1)^2))), far from 0 for the records below.
std::string screening_weights(std::string_view kernel) {
  std::string vectors, labels, alphas;
  for (std::size_t j = 0; j < kSupportVectors; ++j) {
    const bool plus = j % 2 == 0;
    vectors += plus ? "[1]," : "[-1],";
    labels += plus ? "1," : "-1,";
    alphas += "1,";
  }
  vectors.pop_back();
  labels.pop_back();
  alphas.pop_back();
  return fmt::format(R"({{"bias":0,"support_vectors":[{}],"support_labels":[{}],"alphas":[{}],"c":1,)"
                     R"("kernel_type":"{}","gamma":1}})",
                     vectors, labels, alphas, kernel);
}

// One tree on the only feature: every flagged record gets a label.
constexpr std::string_view kForest =
    R"({"trees":[{"root":{"feature_idx":0,"threshold":0.0,"left":{"prediction":[true,false]},)"
    R"("right":{"prediction":[false,true]}},"max_depth":1,"min_samples_split":2,"max_features":null,)"
    R"("n_labels":2}],"n_estimators":1,"max_depth":1,"min_samples_split":2,"max_features":null,)"
    R"("bootstrap":true,"n_labels":2,"n_features":1})";

// Values -1.95 to 1.95 in steps of 0.1, none of them 0: half the records
// are positive.
std::string records() {
  std::string out;
  for (std::size_t i = 0; i < kRecords; ++i)
    out += fmt::format(R"({{"id":"r{}","embedding":[{}]}})"
                       "\n",
                       i, (static_cast<double>(i % 40) - 19.5) / 10.0);
  return out;
}

TEST(ScreeningMemoryTest, ManySupportVectorsAreScreenedInBoundedMemory) {
  const qmg_test::TempDir tmp("e2e-many-sv");
  qmg_test::write_file(tmp / "forest.json", kForest);
  qmg_test::write_file(tmp / "records.jsonl", records());
  for (std::string_view kernel : {"Rbf", "Linear"}) {
    SCOPED_TRACE(kernel);
    const auto weights = tmp / fmt::format("svm-{}.json", kernel);
    const std::string text = screening_weights(kernel);
    ASSERT_LT(text.size(), 1'000'000u);
    qmg_test::write_file(weights, text);
    e2e::Outcome o = e2e::run({"-v", "summary", "scan", "-m", "many", "-s", weights.string(), "-f",
                               (tmp / "forest.json").string(), "jsonl-file", "-p", (tmp / "records.jsonl").string()},
                              {.cwd = tmp.path(), .timeout = std::chrono::seconds(300)});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::string report = qmg_test::read_file(tmp / "quorvane_pii_audit_records.json");
    EXPECT_THAT(report, HasSubstr(fmt::format(R"("total_embeddings":{},"total_pii_embeddings":{},)", kRecords,
                                              kRecords / 2)));
    // The positive records r20 to r39 of each 40 are the findings.
    EXPECT_THAT(report, HasSubstr(R"({"id":"r20","labels":)"));
    EXPECT_THAT(report, Not(HasSubstr(R"({"id":"r19","labels":)")));
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed memory in quarantine: its resident size
    // says nothing about the program's.
    EXPECT_LT(o.max_rss_kb * 1024, 300'000'000);
#endif
  }
}

}  // namespace
