// Reading the store's documents from whole bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/remote_models.hpp"

namespace rm = quorvane_marrowgate_core::remote_models;
using ::testing::HasSubstr;

namespace {

// A result that wrongly succeeds yields a marker text, so the case fails as a mismatch instead of
// reading error() from a value.
template <typename T>
std::string error_of(const platform::Result<T>& r) {
  return r.has_value() ? std::string("<no error>") : r.error().message();
}

TEST(ListResponseReader, ObjectAndArrayForms) {
  auto empty = rm::read_list_response("{\"items\":[]}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items.empty());

  // Leading space and a trailing newline are allowed, unknown fields are skipped at both levels
  // (even nested metadata), and an item may itself be in array form, ["b"].
  auto many = rm::read_list_response(
      " {\"kind\":\"storage#objects\",\"items\":[{\"kind\":\"x\",\"name\":\"a/latest.json\",\"size\":\"3\","
      "\"metadata\":{\"k\":[1,{\"z\":null}]}},[\"b\"]],\"nextPageToken\":\"t\"}\n");
  ASSERT_TRUE(many.has_value()) << many.error().message();
  EXPECT_EQ(many->items, (std::vector<rm::Object>{{"a/latest.json"}, {"b"}}));

  // Both levels are in array form: the outer array holds the record's one field, items, and that
  // array holds one Object written as an object.
  auto array = rm::read_list_response("[[{\"name\":\"x\"}]]");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->items, std::vector<rm::Object>{{"x"}});
}

TEST(ListResponseReader, Errors) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The column counts characters read when the fault is seen. For "{}" the missing field shows at
  // the closing brace, column 2, and an empty body reports column 0. A duplicate is reported after
  // its whole value is read, at column 19.
  const std::vector<Case> cases = {
      {"{}", "missing field `items` at line 1 column 2"},
      {"{\"items\":[],\"items\":[]}", "duplicate field `items` at line 1 column 19"},
      {"[]", "invalid length 0, expected struct ListResponse with 1 element at line 1 column 2"},
      {"{\"items\":[[]]}", "invalid length 0, expected struct Object with 1 element at line 1 column 12"},
      {"{\"items\":[{}]}", "missing field `name` at line 1 column 12"},
      {"[[],1]", "trailing characters at line 1 column 5"},
      {"{\"items\":[]} x", "trailing characters at line 1 column 14"},
      {"\"items\"", "invalid type: string \"items\", expected struct ListResponse at line 1 column 7"},
      {"{\"items\":{}}", "invalid type: map, expected a sequence at line 1 column 9"},
      {"{\"items\":[{\"name\":1}]}", "invalid type: integer `1`, expected a string at line 1 column 19"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(rm::read_list_response(c.body)), c.message) << c.body;
}

TEST(DelimitedListResponseReader, PrefixesDefaultButNotNull) {
  // No prefixes field, so it takes its default.
  auto absent = rm::read_delimited_list_response("{\"kind\":\"storage#objects\"}");
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->prefixes.empty());
  // An empty array fills no slot, and the one slot is defaulted. ListResponse's required items
  // makes the same [] an error.
  auto zero = rm::read_delimited_list_response("[]");
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->prefixes.empty());
  auto one = rm::read_delimited_list_response("[[\"a/\",\"b/\"]]");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->prefixes, (std::vector<std::string>{"a/", "b/"}));
  // Null is not absence, so the default does not apply.
  EXPECT_EQ(error_of(rm::read_delimited_list_response("{\"prefixes\":null}")),
            "invalid type: null, expected a sequence at line 1 column 16");
  // The array form has a single slot, so a second element is trailing.
  EXPECT_EQ(error_of(rm::read_delimited_list_response("[[],[]]")), "trailing characters at line 1 column 5");
  EXPECT_EQ(error_of(rm::read_delimited_list_response("7")),
            "invalid type: integer `7`, expected struct DelimitedListResponse at line 1 column 1");
}

TEST(LatestReader, FormsAndOptionalVec2Text) {
  // Several bodies below must all read to this value: svm "3", multi_label_forest "2" and no
  // vec2text.
  const rm::Latest plain{{"3"}, {"2"}, std::nullopt};
  auto two = rm::read_latest("{\"svm\":\"3\",\"multi_label_forest\":\"2\"}");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, plain);
  // Field order does not matter, an unknown field is skipped, and a null vec2text reads as
  // nullopt.
  auto null = rm::read_latest("{\"vec2text\":null,\"svm\":\"3\",\"multi_label_forest\":\"2\",\"extra\":[1]}");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(*null, plain);
  auto with = rm::read_latest("{\"svm\":\"3\",\"multi_label_forest\":\"2\",\"vec2text\":\"9\"}");
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->vec2text, rm::Version{"9"});
  auto array = rm::read_latest("[\"3\",\"2\"]");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, plain);
  // The third element is the vec2text slot, and null there reads as absent.
  auto array3 = rm::read_latest("[\"3\",\"2\",null]");
  ASSERT_TRUE(array3.has_value());
  EXPECT_EQ(*array3, plain);
}

TEST(LatestReader, Errors) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The array-form message counts all three slots, even though two suffice when the third is the
  // defaulted vec2text. A fourth element is reported as trailing.
  const std::vector<Case> cases = {
      {"{}", "missing field `svm` at line 1 column 2"},
      {"{\"svm\":\"1\"}", "missing field `multi_label_forest` at line 1 column 11"},
      {"[\"3\"]", "invalid length 1, expected struct Latest with 3 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct Latest with 3 elements at line 1 column 2"},
      {"[\"1\",\"2\",\"3\",\"4\"]", "trailing characters at line 1 column 14"},
      {"{\"svm\":3,\"multi_label_forest\":\"2\"}", "invalid type: integer `3`, expected a string at line 1 column 8"},
      {"{\"svm\":\"1\",\"svm\":\"2\"}", "duplicate field `svm` at line 1 column 16"},
      {"null", "invalid type: null, expected struct Latest at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(rm::read_latest(c.body)), c.message) << c.body;
}

}  // namespace
