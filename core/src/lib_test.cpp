/*
 * Pins the label and model tables and checks how the two weight loaders read them. Table-driven
 * loops compare every accessor against expected rows, and a separate table checks the
 * fine-to-collapsed mapping. Out-of-range fine indices are checked for their error text, and
 * embedding-model names are checked for exact matching and width formatting. The last test writes
 * the same embedding_model value into an SVM file and a forest file in a temporary directory and
 * requires both loaders to give the same model or the same reader error.
 */
#include "core/src/lib.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/src/forest/multi_label.hpp"
#include "core/src/svm/svm.hpp"
#include "tests/support/files.hpp"

namespace quorvane_marrowgate_core {
namespace {

// Expected outputs for one collapsed label. The colour is listed per row, so the weight-to-colour
// rule is checked for each label.
struct CollapsedRow {
  CollapsedPiiLabel label;
  std::size_t ordinal;
  std::string_view json;
  std::string_view snake;
  std::string_view title;
  std::uint64_t weight;
  unsigned colour;
};

// Rows follow ordinal order, because the loop compares row i against kAllCollapsedPiiLabels[i].
constexpr CollapsedRow kTable[] = {
    {CollapsedPiiLabel::Name, 0, "Name", "name", "Name", 1, 226},
    {CollapsedPiiLabel::Address, 1, "Address", "address", "Address", 2, 208},
    {CollapsedPiiLabel::NumericIdentifier, 2, "NumericIdentifier", "numeric_identifier", "Numeric ID", 1, 226},
    {CollapsedPiiLabel::CreditCardNumber, 3, "CreditCardNumber", "credit_card_number", "Credit Card Number", 3, 196},
    {CollapsedPiiLabel::SocialSecurityNumber, 4, "SocialSecurityNumber", "social_security_number", "SSN", 3, 196},
    {CollapsedPiiLabel::DateOfBirth, 5, "DateOfBirth", "date_of_birth", "Date of Birth", 1, 226},
    {CollapsedPiiLabel::Email, 6, "Email", "email", "Email", 2, 208},
    {CollapsedPiiLabel::Password, 7, "Password", "password", "Password", 3, 196},
    {CollapsedPiiLabel::PhoneNumber, 8, "PhoneNumber", "phone_number", "Phone Number", 2, 208},
    {CollapsedPiiLabel::Unspecified, 9, "Unspecified", "unspecified", "Unspecified", 1, 226},
};

TEST(CollapsedPiiLabelTest, Table) {
  // Enforces one-byte storage at compile time rather than at run time.
  static_assert(sizeof(CollapsedPiiLabel) == 1);
  // ASSERT rather than EXPECT, so a count mismatch stops the test before the loop indexes past
  // either table.
  ASSERT_EQ(kAllCollapsedPiiLabels.size(), std::size(kTable));
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    const CollapsedRow& row = kTable[i];
    SCOPED_TRACE(row.json);
    EXPECT_EQ(kAllCollapsedPiiLabels[i], row.label);
    EXPECT_EQ(ordinal(row.label), row.ordinal);
    EXPECT_EQ(json_name(row.label), row.json);
    EXPECT_EQ(as_str(row.label), row.snake);
    EXPECT_EQ(title(row.label), row.title);
    EXPECT_EQ(severity_weight(row.label), row.weight);
    EXPECT_EQ(console_colour(row.label), row.colour);
    // The expected escape string is rebuilt from this row's colour and snake columns, so it
    // follows any change to the table.
    EXPECT_EQ(colorize_string(row.label),
              "\x1b[38;5;" + std::to_string(row.colour) + "m" + std::string(row.snake) + "\x1b[39m");
  }
}

// Spells the Address escape as raw bytes, independently of any format call, then checks the
// colours at the lowest and highest weights.
TEST(CollapsedPiiLabelTest, ColorizeAddressBytes) {
  const std::string expected = std::string("\x1b\x5b\x33\x38\x3b\x35\x3b\x32\x30\x38\x6d") + "address" +
                               std::string("\x1b\x5b\x33\x39\x6d");
  EXPECT_EQ(colorize_string(CollapsedPiiLabel::Address), expected);
  EXPECT_EQ(console_colour(CollapsedPiiLabel::Unspecified), 226u);
  EXPECT_EQ(console_colour(CollapsedPiiLabel::Password), 196u);
}

TEST(PiiLabelTest, CollapseTable) {
  // Collapsed kind for fine indices 0..15. Several fine labels share a kind: indices 0, 4, 7 and
  // 11 all collapse to NumericIdentifier.
  constexpr CollapsedPiiLabel kExpected[PiiLabel::kCount] = {
      CollapsedPiiLabel::NumericIdentifier, CollapsedPiiLabel::Address,     CollapsedPiiLabel::CreditCardNumber,
      CollapsedPiiLabel::DateOfBirth,       CollapsedPiiLabel::NumericIdentifier, CollapsedPiiLabel::Email,
      CollapsedPiiLabel::Name,              CollapsedPiiLabel::NumericIdentifier, CollapsedPiiLabel::Password,
      CollapsedPiiLabel::SocialSecurityNumber, CollapsedPiiLabel::Name,       CollapsedPiiLabel::NumericIdentifier,
      CollapsedPiiLabel::PhoneNumber,       CollapsedPiiLabel::Name,          CollapsedPiiLabel::Address,
      CollapsedPiiLabel::Unspecified,
  };
  for (std::uint64_t i = 0; i < PiiLabel::kCount; ++i) {
    auto label = PiiLabel::try_from_index(i);
    ASSERT_TRUE(label.has_value()) << i;
    // Round trip: the stored byte equals the requested index.
    EXPECT_EQ(label->index(), i);
    EXPECT_EQ(label->collapse(), kExpected[i]) << i;
  }
}

TEST(PiiLabelTest, IndexOutOfRange) {
  // Covers the first invalid value, the next one, a value far beyond one byte and the 64-bit
  // maximum. Each must appear in the error text in decimal, unnarrowed.
  for (std::uint64_t index : {std::uint64_t{16}, std::uint64_t{17}, std::uint64_t{1} << 40,
                              std::numeric_limits<std::uint64_t>::max()}) {
    auto r = PiiLabel::try_from_index(index);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().number, index);
    EXPECT_EQ(r.error().message(), "No discriminant in enum `PiiLabel` matches the value `" + std::to_string(index) + "`");
    EXPECT_EQ(r.error().debug(), "TryFromPrimitiveError { number: " + std::to_string(index) + " }");
    // to_error carries the same message text.
    EXPECT_EQ(r.error().to_error().message(), r.error().message());
  }
}

// dims is a vector so the returned span can be compared by value.
struct ModelRow {
  EmbeddingModel model;
  std::string_view name;
  bool matryoshka;
  std::vector<std::uint64_t> dims;
};

TEST(EmbeddingModelTest, Table) {
  const ModelRow rows[] = {
      {EmbeddingModel::Gtr, "gtr", false, {768}},
      {EmbeddingModel::Minilm, "minilm", false, {384}},
      {EmbeddingModel::Bge, "bge", false, {1024}},
      {EmbeddingModel::Ada002, "ada-002", false, {1536}},
      {EmbeddingModel::Te3Large, "te3-large", false, {3072}},
      {EmbeddingModel::Voyage4Large, "voyage-4-large", true, {256, 512, 1024, 2048}},
      {EmbeddingModel::JinaV5NanoRetrieval, "jina-v5-nano-retrieval", true, {32, 64, 128, 256, 512, 768}},
  };
  ASSERT_EQ(std::size(rows), kEmbeddingModelCount);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const ModelRow& row = rows[i];
    SCOPED_TRACE(row.name);
    // The enumerator value must equal its row position, which as_str and embedding_model_from_name
    // both rely on.
    EXPECT_EQ(static_cast<std::size_t>(row.model), i);
    EXPECT_EQ(kEmbeddingModelNames[i], row.name);
    EXPECT_EQ(as_str(row.model), row.name);
    EXPECT_EQ(is_matryoshka(row.model), row.matryoshka);
    const auto dims = output_dims(row.model);
    EXPECT_EQ(std::vector<std::uint64_t>(dims.begin(), dims.end()), row.dims);
    // Round trip from name back to model.
    EXPECT_EQ(embedding_model_from_name(row.name), row.model);
  }
}

TEST(EmbeddingModelTest, NamesMatchExactly) {
  // Near misses must all fail: wrong case, stray spaces, a missing hyphen, the empty string and a
  // truncated prefix.
  for (std::string_view bad : {"GTR", "gtr ", " gtr", "Voyage-4-large", "ada002", "", "jina-v5-nano"})
    EXPECT_EQ(embedding_model_from_name(bad), std::nullopt) << "'" << bad << "'";
}

TEST(EmbeddingModelTest, WidthListForm) {
  EXPECT_EQ(format_width_list(output_dims(EmbeddingModel::Voyage4Large)), "[256, 512, 1024, 2048]");
  EXPECT_EQ(format_width_list(output_dims(EmbeddingModel::Gtr)), "[768]");
  EXPECT_EQ(format_width_list({}), "[]");
}

// `embedding_model` is read from one table by both weight files: the same
// text gives the same model or the same error in each. The key comes first
// in both documents, so the error positions agree too.
TEST(EmbeddingModelTest, BothWeightFilesReadTheSameForms) {
  // An empty error means both files must load. A case with no model and no error is the JSON null
  // case, where both loaders report no model.
  struct Case {
    std::string value;
    std::optional<EmbeddingModel> model;  // when it loads
    std::string error;                    // otherwise: the reader's text
  };
  const std::string names =
      "expected one of `gtr`, `minilm`, `bge`, `ada-002`, `te3-large`, `voyage-4-large`, `jina-v5-nano-retrieval`";
  // The head {"embedding_model": is 20 columns wide, so non-string values fail at column 21.
  // Unknown strings fail at the closing quote: the 5-character "GTR" ends at column 25, and the
  // 2-character "" ends at column 22.
  const std::vector<Case> cases = {
      {R"("gtr")", EmbeddingModel::Gtr, ""},
      {R"("voyage-4-large")", EmbeddingModel::Voyage4Large, ""},
      {R"("jina-v5-nano-retrieval")", EmbeddingModel::JinaV5NanoRetrieval, ""},
      {"null", std::nullopt, ""},
      {R"("GTR")", std::nullopt, "unknown variant `GTR`, " + names + " at line 1 column 25"},
      {R"("gtr ")", std::nullopt, "unknown variant `gtr `, " + names + " at line 1 column 26"},
      {R"("")", std::nullopt, "unknown variant ``, " + names + " at line 1 column 22"},
      // The one-key object form is not an embedding model in either file.
      {R"({"gtr": null})", std::nullopt, "expected value at line 1 column 21"},
      {R"({"Gtr": null})", std::nullopt, "expected value at line 1 column 21"},
      {"7", std::nullopt, "expected value at line 1 column 21"},
      {R"(["gtr"])", std::nullopt, "expected value at line 1 column 21"},
      {"true", std::nullopt, "expected value at line 1 column 21"},
  };
  // Both files are rewritten under the same names on every case.
  const qmg_test::TempDir dir("embedding-model-forms");
  const auto write = [&](const std::string& name, const std::string& text) {
    const auto path = dir / name;
    qmg_test::write_file(path, text);
    return path;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string head = R"({"embedding_model": )" + c.value;
    // The SVM loader takes the path directly, while the forest loader takes the path's string.
    auto svm = svm::Svm::load_from_file(write(
        "svm.json", head + R"(, "bias": 0, "support_vectors": [], "support_labels": [], "alphas": [], "c": 1,
                               "kernel_type": "Linear", "gamma": 1})"));
    auto forest = forest::RandomForestClassifier::load_from_file(
        write("forest.json", head + R"(, "n_estimators": 1, "max_depth": 1, "min_samples_split": 2,
                                       "bootstrap": false, "n_labels": 16})")
            .string());
    if (c.error.empty()) {
      ASSERT_TRUE(svm.has_value()) << svm.error().message();
      ASSERT_TRUE(forest.has_value()) << forest.error().message();
      EXPECT_EQ(svm->embedding_model(), c.model);
      // The SVM exposes the model through an accessor, the forest through a field.
      EXPECT_EQ(forest->embedding_model, c.model);
      continue;
    }
    ASSERT_FALSE(svm.has_value());
    ASSERT_FALSE(forest.has_value());
    // The SVM prefixes the reader's text with "Deserialization error: ", while the forest returns
    // the reader's text unchanged and tags it as InvalidData.
    EXPECT_EQ(svm.error().message(), "Deserialization error: " + c.error);
    EXPECT_EQ(forest.error().message(), c.error);
    EXPECT_EQ(forest.error().io_kind(), platform::IoKind::InvalidData);
  }
}

}  // namespace
}  // namespace quorvane_marrowgate_core
