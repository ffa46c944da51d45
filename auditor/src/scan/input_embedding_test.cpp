/*
 * Checks that InputEmbedding reads from JSON text in both its object form and its two-element
 * array form, and that each malformed input fails with one exact message, including line and
 * column. The ErrorTexts cases run through one loop, so new cases only need a row in the table.
 */
#include "auditor/src/scan/input_embedding.hpp"

#include <gtest/gtest.h>

namespace quorvane_marrowgate::scan {
namespace {

using platform::json::from_text;

TEST(InputEmbeddingJson, ObjectAndTwoElementArray) {
  // The unknown "text" key is skipped, the id keeps its surrounding spaces, and -2e-1 becomes
  // -0.2f.
  auto a = from_text<InputEmbedding>(R"({"text": "hello", "embedding": [1, 0.5, -2e-1], "id": " x "})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, (InputEmbedding{" x ", {1.0f, 0.5f, -0.2f}}));
  auto b = from_text<InputEmbedding>(R"(["a", [1.0, 2.0]])");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, (InputEmbedding{"a", {1.0f, 2.0f}}));
}

TEST(InputEmbeddingJson, ErrorTexts) {
  struct Case {
    const char* input;
    const char* message;
  };
  // The "ID" row shows that key matching is case-sensitive. The ["a", [], []] row fails as
  // trailing characters, not as a length error.
  const Case cases[] = {
      {R"(5)", "invalid type: integer `5`, expected struct InputEmbedding at line 1 column 1"},
      {R"("id")", "invalid type: string \"id\", expected struct InputEmbedding at line 1 column 4"},
      {R"(["a"])", "invalid length 1, expected struct InputEmbedding with 2 elements at line 1 column 5"},
      {R"(["a", [], []])", "trailing characters at line 1 column 11"},
      {R"({"id": "a"})", "missing field `embedding` at line 1 column 11"},
      {R"({"embedding": []})", "missing field `id` at line 1 column 17"},
      {R"({"id": "a", "embedding": [], "embedding": []})", "duplicate field `embedding` at line 1 column 40"},
      {R"({"ID": "a", "embedding": []})", "missing field `id` at line 1 column 28"},
      {R"({"id": "a", "embedding": [true]})", "invalid type: boolean `true`, expected f32 at line 1 column 30"},
  };
  for (const auto& c : cases) {
    auto r = from_text<InputEmbedding>(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message(), c.message) << c.input;
  }
}

}  // namespace
}  // namespace quorvane_marrowgate::scan
