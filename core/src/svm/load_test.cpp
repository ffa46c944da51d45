// Loading weight files: the record's JSON forms, the error texts and the
// tensors built from them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "core/src/svm/svm.hpp"
#include "tests/support/files.hpp"

namespace quorvane_marrowgate_core::svm {
namespace {

using platform::tensor::Shape;
using platform::tensor::Tensor;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture that writes each JSON text to its own file in a temporary directory and loads it through
// Svm::load_from_file, so every case goes through the real file read and parse path.
class SvmLoad : public ::testing::Test {
 protected:
  // File names come from counter_ (w0.json, w1.json, ...), so no case overwrites the file of an
  // earlier one.
  std::filesystem::path write(std::string_view text) {
    auto path = dir_ / fmt::format("w{}.json", counter_++);
    qmg_test::write_file(path, text);
    return path;
  }

  // The error message of loading `text`.
  std::string load_error(std::string_view text) {
    auto r = Svm::load_from_file(write(text));
    EXPECT_FALSE(r.has_value());
    if (r) return {};
    // Each load error checked through this helper is a single-level error: the whole text is in
    // the message and no cause is chained.
    EXPECT_EQ(r.error().cause(), nullptr);
    return r.error().message();
  }

  Svm load(std::string_view text) {
    auto r = Svm::load_from_file(write(text));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return *std::move(r);
  }

  // tmp_ is declared before dir_ so it is constructed first; dir_ reads its path during
  // initialization, and swapping the two declarations would read an unbuilt object.
  const qmg_test::TempDir tmp_{"svm-load"};
  const std::filesystem::path dir_ = tmp_.path();
  int counter_ = 0;
};

// Host copy of a tensor's values as f32, for ElementsAre comparisons.
std::vector<float> host(const Tensor& t) { return *t.to_vec_f32(); }

TEST_F(SvmLoad, ObjectFormWithEveryField) {
  // A relative path, resolved against the test process's working directory.
  auto r = Svm::load_from_file("testdata/linear_object.json");
  ASSERT_TRUE(r) << r.error().message();
  const Svm& svm = *r;
  EXPECT_TRUE(svm.device().is_cpu());
  EXPECT_EQ(svm.kernel_type(), KernelType::Linear);
  EXPECT_EQ(svm.bias(), -0.25f);
  EXPECT_EQ(svm.gamma(), 0.1f);
  EXPECT_EQ(svm.embedding_model(), EmbeddingModel::Voyage4Large);
  ASSERT_TRUE(svm.support_vectors());
  EXPECT_EQ(svm.support_vectors()->shape(), (Shape{2, 3}));
  EXPECT_THAT(host(*svm.support_vectors()), ElementsAre(1, 0, 0.5f, 0, 1, -0.5f));
  EXPECT_THAT(host(*svm.support_labels()), ElementsAre(1, -1));
  EXPECT_THAT(host(svm.alphas()), ElementsAre(0.5f, 2));
  EXPECT_THAT(host(*svm.feature_mean()), ElementsAre(0.1f, 0.2f, 0.3f));
  // Width 3 agrees with both the support-vector rows and the three-value feature mean.
  EXPECT_EQ(svm.model_width(), 3u);
}

TEST_F(SvmLoad, ArrayFormAndUnitObjectKernel) {
  auto r = Svm::load_from_file("testdata/rbf_array.json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kernel_type(), KernelType::Rbf);
  EXPECT_EQ(r->gamma(), 0.01f);
  // Twelve values with two labels: rows of six.
  EXPECT_EQ(r->support_vectors()->shape(), (Shape{2, 6}));
  EXPECT_FALSE(r->feature_mean());
  EXPECT_FALSE(r->embedding_model());

  // Nine elements in declaration order: bias, support vectors, labels, alphas, c, kernel, gamma,
  // feature mean, embedding model.
  Svm nine = load(R"([0, [[1, 2]], [1], [1], 1, "Linear", 0, [0.5, 0.5], "gtr"])");
  EXPECT_EQ(nine.embedding_model(), EmbeddingModel::Gtr);
  EXPECT_THAT(host(*nine.feature_mean()), ElementsAre(0.5f, 0.5f));
  // Trailing optional elements may be left off or given as null, as in the eight-element case here
  // and the seven-element case in the range test below.
  Svm eight = load(R"([0, [[1, 2]], [1], [1], 1, "Linear", 0, null])");
  EXPECT_FALSE(eight.feature_mean());
}

TEST_F(SvmLoad, ArrayFormLengthErrors) {
  // Six elements fail with the reader's length message, which names the full count of 9. Ten
  // elements fail as trailing characters after the array has closed.
  const std::string short_msg = load_error(R"([0, [], [], [], 1, "Linear"])");
  EXPECT_THAT(short_msg, StartsWith("Deserialization error: invalid length 6, expected struct SvmModel with 9 "
                                    "elements at line 1 column "));
  const std::string long_msg = load_error(R"([0, [], [], [], 1, "Linear", 0, null, null, 5])");
  EXPECT_THAT(long_msg, StartsWith("Deserialization error: trailing characters at line 1 column "));
}

TEST_F(SvmLoad, FieldErrors) {
  // gamma is required even for a linear model.
  EXPECT_THAT(load_error(R"({"bias": 0, "support_vectors": [], "support_labels": [], "alphas": [], "c": 1,
                             "kernel_type": "Linear"})"),
              StartsWith("Deserialization error: missing field `gamma` at line 2 column "));
  // Several absent: the first in declaration order.
  EXPECT_THAT(load_error(R"({"c": 1})"), StartsWith("Deserialization error: missing field `bias` at line 1 column "));
  // A repeated key is refused rather than letting the second value overwrite the first.
  EXPECT_THAT(load_error(R"({"bias": 0, "bias": 1})"),
              StartsWith("Deserialization error: duplicate field `bias` at line 1 column "));
  // Kernel names are capitalized and embedding-model names are lowercase, and both are matched
  // case-sensitively, so `rbf` and `GTR` both fail.
  const std::string lower = load_error(R"({"bias": 0, "support_vectors": [], "support_labels": [], "alphas": [],
                                           "c": 1, "kernel_type": "rbf", "gamma": 1})");
  EXPECT_THAT(lower, HasSubstr("unknown variant `rbf`, expected `Linear` or `Rbf`"));
  EXPECT_THAT(lower, StartsWith("Deserialization error: "));
  EXPECT_THAT(load_error(R"({"bias": 0, "support_vectors": [], "support_labels": [], "alphas": [], "c": 1,
                             "kernel_type": "Linear", "gamma": 1, "embedding_model": "GTR"})"),
              HasSubstr("unknown variant `GTR`, expected one of `gtr`, `minilm`, `bge`, `ada-002`, `te3-large`, "
                        "`voyage-4-large`, `jina-v5-nano-retrieval`"));
  // A bare number is not a model; the message names the struct it expected.
  EXPECT_THAT(load_error("42"), HasSubstr("expected struct SvmModel"));
  EXPECT_THAT(load_error(R"({"bias": null})"), StartsWith("Deserialization error: invalid type: null"));
  EXPECT_THAT(load_error(R"({"bias": 0, "support_vectors": [], "support_labels": [], "alphas": [], "c": 1,
                             "kernel_type": "Linear", "gamma": 1} x)"),
              StartsWith("Deserialization error: trailing characters at line 2 column "));
  // Empty file: column 0 because no character was read.
  EXPECT_THAT(load_error(""), StartsWith("Deserialization error: EOF while parsing a value at line 1 column 0"));
  EXPECT_THAT(load_error(R"({"bias": 0, "support_vectors": [[1, 2)"),
              StartsWith("Deserialization error: EOF while parsing a list at line 1 column "));
}

// Skipped values follow the reader's rules too: an escape is checked as in
// a read string, and a number only for its form, however long its exponent
// (a read one is out of range).
TEST_F(SvmLoad, SkippedEscapesAndLongExponents) {
  const std::string rest = R"("support_labels": [], "alphas": [], "c": 1, "kernel_type": "Linear", "gamma": 1)";
  EXPECT_EQ(load_error(R"({"note": "\ud800", "bias": 0, "support_vectors": [], )" + rest + "}"),
            "Deserialization error: unexpected end of hex escape at line 1 column 17");
  // Keys inside a skipped object are checked the same way; here the error is placed at the last
  // hex digit, column 17.
  EXPECT_EQ(load_error(R"({"note": {"\udc00": 1}, "bias": 0, "support_vectors": [], )" + rest + "}"),
            "Deserialization error: lone leading surrogate in hex escape at line 1 column 17");
  // Inside a skipped value the huge exponent is only checked for its form, so this loads. Read
  // into support_vectors, it overflows even a double and gives the reader's generic out-of-range
  // message, not the field-naming f32 message tested below.
  load(R"({"note": [1e9999999999999999999], "bias": 0, "support_vectors": [], )" + rest + "}");
  EXPECT_EQ(load_error(R"({"bias": 0, "support_vectors": [[1e9999999999999999999]], )" + rest + "}"),
            "Deserialization error: number out of range at line 1 column 45");
}

// Keys come in any order, the kernel is a one-key object with a null value, both optionals are
// explicit nulls, and a nested unknown key is skipped whole.
TEST_F(SvmLoad, NullOptionalsAndSkippedKeys) {
  Svm svm = load(R"({"gamma": 2, "kernel_type": {"Linear": null}, "c": 7, "alphas": [], "support_labels": [],
                     "support_vectors": [], "bias": 3, "feature_mean": null, "embedding_model": null,
                     "extra": [[{"x": [1, 2, {"y": null}]}]]})");
  EXPECT_FALSE(svm.feature_mean());
  EXPECT_FALSE(svm.embedding_model());
  EXPECT_FALSE(svm.support_vectors());
  EXPECT_EQ(svm.bias(), 3.0f);
  EXPECT_EQ(svm.kernel_type(), KernelType::Linear);
  // No support vectors: every row gets the bias.
  auto out = svm.predict(*Tensor::from_vec({1, 2, 3, 4}, {2, 2}, svm.device()));
  ASSERT_TRUE(out);
  // The bias 3 is positive, so both rows map to +1 whatever their values.
  EXPECT_THAT(*out->to_vec_f32(), ElementsAre(1.0f, 1.0f));
}

// With no support vectors, the labels and alphas are dropped without the length checks of
// RefusesUnusableWeights, and the width 2 comes from feature_mean alone.
TEST_F(SvmLoad, EmptySupportVectorsIgnoreTheirCompanions) {
  Svm svm = load(R"({"bias": -1, "support_vectors": [], "support_labels": [1, 2, 3], "alphas": [9], "c": 1,
                     "kernel_type": "Rbf", "gamma": 1, "feature_mean": [1, 2]})");
  EXPECT_FALSE(svm.support_vectors());
  EXPECT_FALSE(svm.support_labels());
  EXPECT_EQ(svm.alphas().elem_count(), 0u);
  EXPECT_EQ(svm.model_width(), 2u);
}

// 16777217 is 2^24 + 1, which an f32 cannot hold, so it rounds to 2^24. 1e-50 underflows quietly
// to zero, whereas overflow fails. The double nearest 0.3 rounds to the same f32 as 0.3.
TEST_F(SvmLoad, NumbersBecomeNearestF32) {
  Svm svm = load(R"({"bias": 16777217, "support_vectors": [[0.1, 1e-50, -3]], "support_labels": [1],
                     "alphas": [1], "c": 1, "kernel_type": "Linear", "gamma": 0.30000000000000004})");
  EXPECT_EQ(svm.bias(), 16777216.0f);
  EXPECT_THAT(host(*svm.support_vectors()), ElementsAre(0.1f, 0.0f, -3.0f));
  EXPECT_EQ(svm.gamma(), 0.3f);
}

// A number beyond the f32 range would be an infinity that decides every
// prediction: the load fails, naming the field, positioned right after the
// number, whether it sits in a list read in one go or not, in the object
// form or the array form. The largest number that still rounds to a
// finite f32 loads.
TEST_F(SvmLoad, NumbersBeyondTheF32RangeFailNamingTheirField) {
  // One failing number per case, together with the field the message must name.
  struct Case {
    const char* field;
    std::string text;
    const char* number;  // the number that fails, found once in the text
  };
  const auto model = [](std::string bias, std::string sv, std::string labels, std::string alphas, std::string c,
                        std::string gamma, std::string mean) {
    return R"({"bias":)" + bias + R"(,"support_vectors":[[0.5,0.5],)" + sv + R"(],"support_labels":[1,)" + labels +
           R"(],"alphas":[1,)" + alphas + R"(],"c":)" + c + R"(,"kernel_type":"Rbf","gamma":)" + gamma +
           R"(,"feature_mean":[0,)" + mean + "]}";
  };
  // The space after 1e39 in the fourth case checks that the column stays at the end of the number
  // rather than at the next token. 1e300 fits a double but not an f32. The last case uses the
  // seven-element array form.
  const std::vector<Case> cases = {
      {"bias", model("1e39", "[1,2]", "1", "1", "1", "1", "0"), "1e39"},
      {"bias", model("-3.5e38", "[1,2]", "1", "1", "1", "1", "0"), "-3.5e38"},
      {"support_vectors", model("0", "[1,2e39]", "1", "1", "1", "1", "0"), "2e39"},
      {"support_vectors", model("0", "[1e39 ,2]", "1", "1", "1", "1", "0"), "1e39"},
      {"support_labels", model("0", "[1,2]", "-1e39", "1", "1", "1", "0"), "-1e39"},
      {"alphas", model("0", "[1,2]", "1", "1e300", "1", "1", "0"), "1e300"},
      {"c", model("0", "[1,2]", "1", "1", "1e39", "1", "0"), "1e39"},
      {"gamma", model("0", "[1,2]", "1", "1", "1", "1e39", "0"), "1e39"},
      {"feature_mean", model("0", "[1,2]", "1", "1", "1", "1", "1e39"), "1e39"},
      {"alphas", R"([0,[[1]],[1],[1e39],1,"Linear",1])", "1e39"},
  };
  for (const Case& c : cases) {
    // find gives the zero-based index of the number; adding its length gives the one-based column
    // of its last character. In the first case, `{"bias":1e39` puts 1e39 at index 8, so the
    // expected column is 12.
    const std::size_t end = c.text.find(c.number) + std::string_view(c.number).size();
    EXPECT_EQ(load_error(c.text),
              fmt::format("Deserialization error: number out of range for a 32-bit float in `{}` at line 1 column {}",
                          c.field, end))
        << c.text;
  }
  // Both numbers lie within rounding distance of the f32 maximum, so they load as plus and minus
  // that maximum instead of failing.
  Svm edge = load(model("3.4028235677973362e38", "[1,2]", "1", "-3.4028235e38", "1", "1", "0"));
  EXPECT_EQ(edge.bias(), std::numeric_limits<float>::max());
  EXPECT_THAT(host(edge.alphas()), ElementsAre(1.0f, -std::numeric_limits<float>::max()));
}

// These checks run after a successful parse, so their messages carry the invalid-weights prefix
// instead of the deserialization one.
TEST_F(SvmLoad, RefusesUnusableWeights) {
  EXPECT_EQ(load_error(R"({"bias": 0, "support_vectors": [[1, 2]], "support_labels": [], "alphas": [], "c": 1,
                           "kernel_type": "Linear", "gamma": 1})"),
            "invalid SVM weights: `support_vectors` has 1 entries but `support_labels` is empty, so the "
            "support-vector width cannot be derived");
  EXPECT_EQ(load_error(R"({"bias": 0, "support_vectors": [[1, 2], [3, 4]], "support_labels": [1, 1],
                           "alphas": [0.5], "c": 1, "kernel_type": "Linear", "gamma": 1})"),
            "invalid SVM weights: `alphas` holds 1 values but `support_labels` holds 2; every support vector needs "
            "a coefficient");
}

TEST_F(SvmLoad, FileReadErrors) {
  auto missing = Svm::load_from_file(dir_ / "absent.json");
  ASSERT_FALSE(missing);
  // The system's text and code appear only inside the message: io_kind stays empty and no cause is
  // chained.
  EXPECT_EQ(missing.error().message(), "File read error: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().cause(), nullptr);
  EXPECT_FALSE(missing.error().io_kind());

  auto directory = Svm::load_from_file(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "File read error: Is a directory (os error 21)");

  // The byte 0xFF is rejected while the file is read as text, before any parsing, so the message
  // carries the file-read prefix.
  EXPECT_EQ(load_error("{\"bias\": \"\xff\"}"), "File read error: stream did not contain valid UTF-8");
  // The path is not part of the message.
  EXPECT_THAT(missing.error().message(), ::testing::Not(HasSubstr("absent")));
}

}  // namespace
}  // namespace quorvane_marrowgate_core::svm
