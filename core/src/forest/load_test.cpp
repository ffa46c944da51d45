// Loading labelling weight files: plain and gzip files (testdata/, written
// by the gzip tool, and documents written here, some through zlib's gzip
// writer), the record rules, error kinds and texts, and the nesting limit.
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "core/src/forest/multi_label.hpp"
#include "tests/support/files.hpp"

namespace qf = quorvane_marrowgate_core::forest;
using platform::IoKind;
using qf::RandomForestClassifier;
using quorvane_marrowgate_core::EmbeddingModel;
using ::testing::HasSubstr;

namespace {

// Calls fn with the path of a temporary file holding `text`, plain or gzip.
template <class Fn>
auto with_forest_file(const std::string& text, bool gzip, Fn fn) {
  const qmg_test::TempFile f(gzip ? std::string() : text, "forest-load");
  if (gzip) {
    gzFile gz = gzopen(f.path().c_str(), "wb");
    gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
    gzclose(gz);
  }
  return fn(f.path().string());
}

platform::Result<RandomForestClassifier> load_text(const std::string& text, bool gzip = false) {
  return with_forest_file(text, gzip, [](const std::string& path) { return RandomForestClassifier::load_from_file(path); });
}

const char* kHead = R"("n_estimators": 1, "max_depth": 3, "min_samples_split": 2, "bootstrap": false, "n_labels": 2)";

// A top-level forest document around the given extra members.
std::string doc(const std::string& extra) { return fmt::format("{{{}{}{}}}", kHead, extra.empty() ? "" : ", ", extra); }

std::string tree(const std::string& root) {
  return fmt::format(R"({{"root": {}, "max_depth": 3, "min_samples_split": 2, "n_labels": 2}})", root);
}

// A chain of `depth` left children below the root, the last one carrying
// a prediction when `predicts`.
std::string chain(int depth, bool predicts) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"feature_idx": 0, "threshold": 1.0, "left": )";
  s += predicts ? R"({"prediction": [false, true]})" : R"({"feature_idx": 0})";
  for (int i = 0; i < depth; ++i) s += "}";
  return s;
}

std::vector<float> predict_one(const RandomForestClassifier& m, std::vector<float> x) {
  auto r = m.predict_proba(std::vector<std::vector<float>>{std::move(x)});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? r->at(0) : std::vector<float>{};
}

void expect_small(const RandomForestClassifier& m) {
  ASSERT_EQ(m.trees.size(), 1u);
  EXPECT_EQ(m.n_estimators, 1u);
  EXPECT_TRUE(m.bootstrap);
  EXPECT_EQ(m.n_labels, 2u);
  EXPECT_EQ(m.n_features, std::optional<std::uint64_t>(2));
  EXPECT_FALSE(m.max_features.has_value());
  EXPECT_EQ(m.embedding_model, std::optional<EmbeddingModel>(EmbeddingModel::Gtr));
  EXPECT_TRUE(m.tiers.empty());
  EXPECT_EQ(m.tier_vote_decay, 1.0f);
  EXPECT_EQ(m.trees[0].node_count(), 3u);
  EXPECT_EQ(predict_one(m, {0.5f, 0.0f}), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(predict_one(m, {0.6f, 0.0f}), (std::vector<float>{0.0f, 1.0f}));
}

}  // namespace

TEST(ForestLoad, PlainAndGzipFilesLoadTheSameModel) {
  for (const char* path : {"testdata/small.json", "testdata/small.json.gz", "testdata/small_appended.json.gz",
                           "testdata/small_two_members.json.gz"}) {
    SCOPED_TRACE(path);
    auto m = RandomForestClassifier::load_from_file(path);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    expect_small(*m);
  }
}

TEST(ForestLoad, DamagedGzipGivesTheDecodersError) {
  auto truncated = RandomForestClassifier::load_from_file("testdata/small_truncated.json.gz");
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().io_kind(), IoKind::UnexpectedEof);
  EXPECT_THAT(truncated.error().message(), HasSubstr("gzip"));

  auto bad_crc = RandomForestClassifier::load_from_file("testdata/small_bad_crc.json.gz");
  ASSERT_FALSE(bad_crc.has_value());
  EXPECT_EQ(bad_crc.error().io_kind(), IoKind::InvalidData);
  EXPECT_EQ(bad_crc.error().message(), "corrupt gzip stream: incorrect data check");
}

TEST(ForestLoad, ShortAndEmptyFiles) {
  auto empty = RandomForestClassifier::load_from_file("testdata/empty.json");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().io_kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(empty.error().message(), "EOF while parsing a value at line 1 column 0");

  // One byte is plain JSON, even when it is the first byte of the gzip magic.
  auto brace = RandomForestClassifier::load_from_file("testdata/one_byte.json");
  ASSERT_FALSE(brace.has_value());
  EXPECT_EQ(brace.error().io_kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(brace.error().message(), "EOF while parsing an object at line 1 column 1");

  auto magic = RandomForestClassifier::load_from_file("testdata/one_magic_byte.json");
  ASSERT_FALSE(magic.has_value());
  EXPECT_EQ(magic.error().io_kind(), IoKind::InvalidData);
  EXPECT_THAT(magic.error().message(), HasSubstr(" at line 1 column 1"));
}

TEST(ForestLoad, OpenAndReadErrorsComeBackUnchanged) {
  auto missing = RandomForestClassifier::load_from_file("testdata/no-such-forest.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().io_kind(), IoKind::NotFound);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  auto dir = RandomForestClassifier::load_from_file("testdata");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().io_kind(), IoKind::IsADirectory);
  EXPECT_EQ(dir.error().message(), "Is a directory (os error 21)");
}

TEST(ForestLoad, DefaultsAndOptionalFields) {
  auto m = load_text(doc(""));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_TRUE(m->trees.empty());
  EXPECT_TRUE(m->tiers.empty());
  EXPECT_EQ(m->tier_vote_decay, 1.0f);
  EXPECT_FALSE(m->n_features.has_value());
  EXPECT_FALSE(m->feature_mean.has_value());
  EXPECT_FALSE(m->embedding_model.has_value());

  auto nulls = load_text(doc(R"("n_features": null, "feature_mean": null, "embedding_model": null, "max_features": null)"));
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message();
  EXPECT_FALSE(nulls->n_features.has_value());

  auto decay_null = load_text(doc(R"("tier_vote_decay": null)"));
  ASSERT_FALSE(decay_null.has_value());
  EXPECT_EQ(decay_null.error().io_kind(), IoKind::InvalidData);
  EXPECT_THAT(decay_null.error().message(), HasSubstr("invalid type: null"));

  auto full = load_text(doc(R"("feature_mean": [0.5, 1, -2e-1], "tier_vote_decay": 0.25, "max_features": 7,
      "embedding_model": "voyage-4-large",
      "tiers": [{"dim": 256, "trees": []}, {"dim": 512, "feature_mean": [1.5], "trees": [)" +
                            tree(R"({"prediction": [true]})") + "]}]"));
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->feature_mean, (std::optional<std::vector<float>>(std::vector<float>{0.5f, 1.0f, -0.2f})));
  EXPECT_EQ(full->tier_vote_decay, 0.25f);
  EXPECT_EQ(full->max_features, std::optional<std::uint64_t>(7));
  EXPECT_EQ(full->embedding_model, std::optional<EmbeddingModel>(EmbeddingModel::Voyage4Large));
  EXPECT_EQ(full->tier_dims(), (std::vector<std::uint64_t>{256, 512}));
  ASSERT_EQ(full->tiers[1].trees.size(), 1u);
  EXPECT_EQ(full->tiers[1].feature_mean, (std::optional<std::vector<float>>(std::vector<float>{1.5f})));
  EXPECT_FALSE(full->tiers[0].feature_mean.has_value());
}

TEST(ForestLoad, KeysAreCaseSensitiveAndUnknownKeysAreSkipped) {
  auto caps = load_text(R"({"n_estimators": 1, "max_depth": 3, "min_samples_split": 2, "bootstrap": false, "N_labels": 2})");
  ASSERT_FALSE(caps.has_value());
  EXPECT_EQ(caps.error().io_kind(), IoKind::InvalidData);
  EXPECT_EQ(caps.error().message(), "missing field `n_labels` at line 1 column 94");

  const std::string node = R"({"feature_idx": 0, "threshold": 0.5, "extra": {"a": [1, {"b": null}]},
      "left": {"prediction": [true, false], "weight": 3.5}, "right": {"prediction": [false, true]}})";
  const std::string t = fmt::format(
      R"({{"root": {}, "max_depth": 3, "min_samples_split": 2, "n_labels": 2, "criterion": "gini"}})", node);
  auto m = load_text(doc(R"("version": [1, 2, "x"], "trees": [)" + t +
                         R"(], "tiers": [], "notes": {"k": true})"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(predict_one(*m, {0.1f}), (std::vector<float>{1.0f, 0.0f}));
}

// The whole file is UTF-8 text: a string under an unknown key is refused
// exactly as the same string in a read field (`embedding_model`, whose key
// has the same length), plain and compressed.
TEST(ForestLoad, SkippedStringsAreCheckedLikeReadOnes) {
  struct Case {
    std::string value;    // a JSON string
    std::string message;  // when read as `embedding_model`
  };
  const std::vector<Case> cases = {
      {"\"gtr\xff\"", "invalid unicode code point at line 1 column 120"},
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 118"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 122"},
      {R"("\udc00x")", "lone leading surrogate in hex escape at line 1 column 121"},
  };
  for (const Case& c : cases) {
    for (bool gzip : {false, true}) {
      auto known = load_text(doc(R"("embedding_model": )" + c.value), gzip);
      ASSERT_FALSE(known.has_value()) << c.value;
      EXPECT_EQ(known.error().message(), c.message) << c.value;
      for (const std::string& skipped : {doc(R"("embedding_Model": )" + c.value),
                                         doc(R"("embedding_Model": [)" + c.value + "]"),
                                         doc(R"("trees": [)" + tree(R"({"note": )" + c.value + "}") + "]")}) {
        auto r = load_text(skipped, gzip);
        ASSERT_FALSE(r.has_value()) << skipped;
        EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData) << skipped;
        EXPECT_THAT(r.error().message(), HasSubstr(c.message.substr(0, c.message.find(" at line ")))) << skipped;
      }
      auto same_place = load_text(doc(R"("embedding_Model": )" + c.value), gzip);
      EXPECT_EQ(same_place.error().message(), c.message) << c.value;
    }
  }
}

TEST(ForestLoad, NodeWithoutChildrenOrPrediction) {
  auto m = load_text(doc(R"("trees": [)" + tree(R"({"feature_idx": 3, "threshold": 0.5})") + "]"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->trees[0].node_count(), 1u);
  auto n = m->trees[0].node(0);
  EXPECT_EQ(n.feature_idx, std::optional<std::uint64_t>(3));
  EXPECT_EQ(n.threshold, std::optional<float>(0.5f));
  EXPECT_FALSE(n.left.has_value());
  EXPECT_FALSE(n.prediction.has_value());
  EXPECT_EQ(predict_one(*m, {}), (std::vector<float>{0.0f, 0.0f}));
}

TEST(ForestLoad, ArrayForms) {
  auto seven = load_text(R"([[], 1, 3, 2, null, true, 4])");
  ASSERT_TRUE(seven.has_value()) << seven.error().message();
  EXPECT_EQ(seven->n_labels, 4u);
  EXPECT_TRUE(seven->bootstrap);
  EXPECT_EQ(seven->tier_vote_decay, 1.0f);
  EXPECT_FALSE(seven->n_features.has_value());

  auto twelve = load_text(
      R"([[[[null, null, null, null, [true]], 1, 2, null, 1]], 1, 3, 2, 5, false, 1, 8, [0.5], "gtr", [[4, null, []]], 0.5])");
  ASSERT_TRUE(twelve.has_value()) << twelve.error().message();
  EXPECT_EQ(twelve->trees.size(), 1u);
  EXPECT_EQ(twelve->n_features, std::optional<std::uint64_t>(8));
  EXPECT_EQ(twelve->embedding_model, std::optional<EmbeddingModel>(EmbeddingModel::Gtr));
  EXPECT_EQ(twelve->tier_dims(), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(twelve->tier_vote_decay, 0.5f);

  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"([[], 1, 3, 2, null, true])",
       "invalid length 6, expected struct RandomForestClassifier with 12 elements at line 1 column 25"},
      {R"([])", "invalid length 1, expected struct RandomForestClassifier with 12 elements at line 1 column 2"},
      {R"([[], 1, 3, 2, null, true, 4, null, null, null, [], 1.0, 0])", "trailing characters at line 1 column 57"},
      {doc(R"("tiers": [[256]])"), "invalid length 2, expected struct ForestTier with 3 elements at line 1 column 110"},
      {doc(R"("trees": [[[null, null, null, null], 1, 2, null]])"),
       "invalid length 4, expected struct DecisionNode with 5 elements at line 1 column 130"},
      {doc(R"("trees": [[[null, null, null, null, null], 1, 2, null]])"),
       "invalid length 4, expected struct DecisionTree with 5 elements at line 1 column 149"},
  };
  for (const Case& c : cases) {
    auto r = load_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// A number beyond the f32 range would be an infinity that sends every
// sample down one side of a split or swamps a vote: the load fails, naming
// the field, as invalid data positioned after the number and the byte after
// it, which the streaming reader has looked at, plain or gzip.
TEST(ForestLoad, NumbersBeyondTheF32RangeFailNamingTheirField) {
  struct Case {
    const char* field;
    std::string text;
  };
  const std::string leaf = R"({"prediction": [true, false]})";
  const std::vector<Case> cases = {
      {"threshold", doc(R"("trees": [)" + tree(R"({"feature_idx": 0, "threshold": 1e39, "left": )" + leaf + "}") + "]")},
      {"threshold",
       doc(R"("trees": [)" + tree(R"({"feature_idx": 0, "threshold": 0.5, "left": {"feature_idx": 1, "threshold": -1e39}})") + "]")},
      {"feature_mean", doc(R"("feature_mean": [0.5, 1e39])")},
      {"feature_mean", doc(R"("tiers": [{"dim": 2, "feature_mean": [-4e38, 0], "trees": []}])")},
      {"tier_vote_decay", doc(R"("tier_vote_decay": 1e39)")},
  };
  for (const Case& c : cases) {
    for (bool gzip : {false, true}) {
      auto r = load_text(c.text, gzip);
      ASSERT_FALSE(r.has_value()) << c.text;
      const std::string number_end = c.text.substr(0, c.text.find("e3") + 3);
      EXPECT_EQ(r.error().message(), fmt::format("number out of range for a 32-bit float in `{}` at line 1 column {}",
                                                 c.field, number_end.size() + 1))
          << c.text;
      EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData) << c.text;
    }
  }
  auto edge = load_text(doc(R"("feature_mean": [3.4028235e38, -1e-50], "tier_vote_decay": -3.4e38)"));
  ASSERT_TRUE(edge.has_value()) << edge.error().message();
  EXPECT_EQ(edge->feature_mean, (std::vector<float>{std::numeric_limits<float>::max(), -0.0f}));
  EXPECT_EQ(edge->tier_vote_decay, -3.4e38f);
}

TEST(ForestLoad, RecordRuleFailures) {
  struct Case {
    std::string text;
    std::string part;  // expected in the message
  };
  const std::vector<Case> cases = {
      {doc(R"("n_labels": 3)"), "duplicate field `n_labels`"},
      {doc(R"("trees": {})"), "expected a sequence"},
      {doc(R"("trees": [5])"), "expected struct DecisionTree"},
      {doc(R"("trees": [)" + tree("5") + "]"), "expected struct DecisionNode"},
      {doc(R"("tiers": ["x"])"), "expected struct ForestTier"},
      {R"("forest")", "expected struct RandomForestClassifier"},
      {doc(R"("n_features": -1)"), "invalid"},
      {doc(R"("n_features": 1.5)"), "invalid"},
      {doc(R"("n_features": 1e3)"), "invalid"},
      {doc(R"("trees": [)" + tree(R"({"prediction": [1, 0]})") + "]"), "invalid type"},
      {doc(R"("bootstrap": "yes")"), "duplicate field `bootstrap`"},
      {R"({"n_estimators": 1, "max_depth": 3, "min_samples_split": 2, "bootstrap": 1, "n_labels": 2})",
       "invalid type"},
      {doc(R"("embedding_model": "GTR")"),
       "unknown variant `GTR`, expected one of `gtr`, `minilm`, `bge`, `ada-002`, `te3-large`, `voyage-4-large`, "
       "`jina-v5-nano-retrieval`"},
      {doc("") + " x", "trailing characters at line 1 column 96"},
      {doc("").substr(0, 93) + R"(, "trees": [)" + tree(R"({"left": {"prediction": [true]}})"),
       "EOF while parsing a list"},
  };
  for (const Case& c : cases) {
    auto r = load_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_THAT(r.error().message(), HasSubstr(c.part)) << c.text;
    EXPECT_THAT(r.error().message(), HasSubstr(" at line ")) << c.text;
  }
  // A document cut short is an early end; the rest are invalid data.
  const std::string open_doc = doc("").substr(0, 93);
  EXPECT_EQ(load_text(open_doc).error().message(), "EOF while parsing an object at line 1 column 93");
  EXPECT_EQ(load_text(open_doc).error().io_kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(load_text(open_doc + R"(, "tiers": [{"dim": 4, "trees": [)").error().io_kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(load_text(open_doc + R"(, "tiers": [{"dim": 4, "trees": [)", true).error().io_kind(),
            IoKind::UnexpectedEof);
  EXPECT_EQ(load_text("{\"n_estimators\": \"ab").error().io_kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(load_text(doc(R"("n_features": -1)")).error().io_kind(), IoKind::InvalidData);
}

TEST(ForestLoad, NestingLimitOfTopLevelTrees) {
  // Outer object, trees list, tree and root are four levels: a predicting
  // node may sit 122 below the root, a node without prediction 123.
  auto ok = load_text(doc(R"("trees": [)" + tree(chain(122, true)) + "]"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->trees[0].node_count(), 123u);
  EXPECT_EQ(predict_one(*ok, {0.5f}), (std::vector<float>{0.0f, 1.0f}));

  auto bare = load_text(doc(R"("trees": [)" + tree(chain(123, false)) + "]"));
  ASSERT_TRUE(bare.has_value()) << bare.error().message();

  for (const auto& text : {doc(R"("trees": [)" + tree(chain(123, true)) + "]"),
                           doc(R"("trees": [)" + tree(chain(124, false)) + "]")}) {
    auto deep = load_text(text);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().io_kind(), IoKind::InvalidData);
    EXPECT_THAT(deep.error().message(), HasSubstr("recursion limit"));
  }
}

TEST(ForestLoad, NestingLimitOfTierTrees) {
  const auto tiered = [](const std::string& root) {
    return doc(R"("tiers": [{"dim": 1, "trees": [)" + tree(root) + "]}]");
  };
  auto ok = load_text(tiered(chain(120, true)), /*gzip=*/true);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(predict_one(*ok, {0.5f}), (std::vector<float>{0.0f, 1.0f}));
  auto deep = load_text(tiered(chain(121, true)), /*gzip=*/true);
  ASSERT_FALSE(deep.has_value());
  EXPECT_THAT(deep.error().message(), HasSubstr("recursion limit"));
}

TEST(ForestLoad, LargeDocumentAcrossManyBuffersPlainAndGzip) {
  // Many trees, so the text spans many 8192-byte buffers both ways.
  std::string trees;
  for (int i = 0; i < 300; ++i) {
    if (i) trees += ", ";
    const int f = i % 4;
    trees += tree(fmt::format(
        R"({{"feature_idx": {}, "threshold": {}, "left": {{"prediction": [true, false]}}, "right": {{"feature_idx": {}, "threshold": 0.0, "right": {{"prediction": [false, true]}}, "prediction": [true, true]}}}})",
        f, 0.001 * i, (f + 1) % 4));
  }
  const std::string text = doc(R"("feature_mean": [0.1, 0.2, 0.3, 0.4], "trees": [)" + trees + "]");
  ASSERT_GT(text.size(), 8u * 8192u);
  auto plain = load_text(text);
  auto gz = load_text(text, true);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  ASSERT_TRUE(gz.has_value()) << gz.error().message();
  ASSERT_EQ(plain->trees.size(), 300u);
  std::vector<std::vector<float>> batch;
  for (int s = 0; s < 50; ++s) batch.push_back({0.01f * s, -0.02f * s, 0.3f, 0.05f * (s % 7)});
  auto a = plain->predict_proba(batch);
  auto b = gz->predict_proba(batch);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);

  // An error deep inside a compressed document keeps its position.
  auto bad = load_text(text.substr(0, text.size() - 1) + ", \"tiers\": 3}", true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().io_kind(), IoKind::InvalidData);
  EXPECT_THAT(bad.error().message(), HasSubstr("expected a sequence at line 1 column"));
}

// A tree may hold TreeBuilder::kMaxVotes true prediction entries (just
// under 2^32, far beyond any test file): a tree with more fails to load
// with a positioned error. The limit is lowered here to reach it.
TEST(ForestLoad, TreeWithTooManyTrueEntriesFails) {
  const auto load = [](const std::string& text, bool gzip) {
    return with_forest_file(text, gzip, [](const std::string& path) {
      return qf::multi_label::detail::load_with_limits(path, {.max_votes = 4});
    });
  };
  // Four true entries over two leaves, in each of two trees, is the limit.
  const std::string split = R"({"feature_idx": 0, "threshold": 0.5, "left": {"prediction": [true, true]},
      "right": {"prediction": [true, true]}})";
  for (bool gzip : {false, true}) {
    auto ok = load(doc(R"("trees": [)" + tree(split) + ", " + tree(split) + "]"), gzip);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->trees.size(), 2u);
    EXPECT_EQ(predict_one(*ok, {1.0f}), (std::vector<float>{1.0f, 1.0f}));

    const std::string over = R"({"feature_idx": 0, "threshold": 0.5, "left": {"prediction": [true, true]},
      "right": {"prediction": [true, true, true], "x": 1}})";
    auto r = load(doc(R"("trees": [)" + tree(split) + ", " + tree(over) + "]"), gzip);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData);
    EXPECT_EQ(r.error().message(), "a decision tree holds more than 4 true prediction entries at line 3 column 49");
  }
  // The real limit: a count of entries that the store's 32-bit indices hold.
  EXPECT_EQ(qf::TreeBuilder::kMaxVotes, 4294967294u);
}

// A model may take RandomForestClassifier::kNodeAllowance nodes' worth
// plus one per byte of its file: a node counts one, a tree (top-level or
// tier) four, a tier four, and every twelve feature_mean values of the
// file, rounded up, one; only a compressed file packs more. The allowance
// is lowered here to reach the limit with small files: exactly at it a
// file loads, one item more fails where that item ends, through a pipe
// (where the bytes read so far stand for the size) as from a regular file.
TEST(ForestLoad, LargerModelThanTheFileSizeAllowsFails) {
  // The gzip bytes of `text` (at level 9, as the limit counts them).
  const auto pack = [](const std::string& text) {
    const qmg_test::TempFile file("", "forest-nodes");
    gzFile gz = gzopen(file.path().c_str(), "wb9");
    gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
    gzclose(gz);
    return qmg_test::read_file(file.path());
  };
  const auto from_file = [](const std::string& packed, std::uint64_t allowance) {
    const qmg_test::TempFile file(packed, "forest-nodes");
    return qf::multi_label::detail::load_with_limits(file.path().string(), {.node_allowance = allowance});
  };
  // The same bytes through a named pipe, written by a thread.
  const auto through_pipe = [](const std::string& packed, std::uint64_t allowance) {
    const qmg_test::TempDir dir("forest-nodes-pipe");
    const auto fifo = dir / "forest.json.gz";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
      std::ofstream out(fifo, std::ios::binary);
      out << packed;
    });
    auto r = qf::multi_label::detail::load_with_limits(fifo.string(), {.node_allowance = allowance});
    writer.join();
    return r;
  };
  const auto limit_error = [](std::uint64_t size, std::uint64_t limit, std::size_t column) {
    return fmt::format(
        "a labelling weight file of {} bytes holds a larger model than {} node units (a decision-tree node "
        "counts 1, a tree or a tier 4, twelve feature_mean values 1) at line 1 column {}",
        size, limit, column);
  };
  // The column just past the end of `marker` (its last occurrence).
  const auto past = [](const std::string& text, const std::string& marker) {
    return text.rfind(marker) + marker.size();
  };
  const auto repeat = [](int n, const std::string& item) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s;
  };
  const std::string split =
      tree(R"({"feature_idx": 0, "threshold": 0.5, "left": {"prediction": [true]}, "right": {}})");
  const std::string one_node = "[{},0,0,null,0]";  // a tree of one node

  // 300 one-node trees at the top (5 each), then a tier (4) of 100 trees of
  // 3 nodes (7 each): 2204 in all, the tier counted last.
  {
    const std::string text = doc(R"("trees": [)" + repeat(300, one_node) + R"(], "tiers": [{"dim": 1, "trees": [)" +
                                 repeat(100, split) + "]}]");
    constexpr std::uint64_t kUnits = 2204;
    const std::string packed = pack(text);
    const std::uint64_t size = packed.size();
    ASSERT_LT(size, 1000u);
    for (const auto& load : {std::function(from_file), std::function(through_pipe)}) {
      auto at_limit = load(packed, kUnits - size);
      ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
      EXPECT_EQ(at_limit->trees.size(), 300u);
      EXPECT_EQ(at_limit->tiers.at(0).trees.size(), 100u);
      EXPECT_EQ(predict_one(*at_limit, {-0.25f}), (std::vector<float>{1.0f, 0.0f}));

      auto over = load(packed, kUnits - size - 1);
      ASSERT_FALSE(over.has_value());
      EXPECT_EQ(over.error().io_kind(), IoKind::InvalidData);
      // The tier fails once its record is read; the tiers list positions
      // the error past its closing bracket.
      EXPECT_EQ(over.error().message(), limit_error(size, kUnits - 1, past(text, "]}]")));
    }
    // Plain text never reaches the limit: every item takes more bytes of
    // text than it counts.
    with_forest_file(text, false, [&](const std::string& path) {
      auto plain = qf::multi_label::detail::load_with_limits(path, {.node_allowance = 0});
      ASSERT_TRUE(plain.has_value()) << plain.error().message();
      EXPECT_EQ(plain->trees.size(), 300u);
    });
  }

  // Each kind of item on its own: `text` loads when the limit is `units`,
  // and fails against `limit`, where the item named is the one that takes
  // the model past it, at `column`. 100 one-node trees at the top (500)
  // give every file more units than bytes.
  struct Case {
    const char* what;
    std::string text;
    std::uint64_t units;
    std::uint64_t limit;
    std::size_t column;
  };
  const std::string ones = R"("trees": [)" + repeat(100, one_node) + "]";
  const std::string three_nodes = R"({"left": {}, "right": {}})";
  // A last tree of 3 nodes (7): its root is the 503rd node's worth.
  const std::string nodes_text = doc(R"("trees": [)" + repeat(100, one_node) + "," + tree(three_nodes) + "]");
  const std::string tier_trees_text = doc(R"("tiers": [{"dim": 1, "trees": [)" + repeat(100, one_node) + "]}]");
  const std::string tiers_text = doc(R"("tiers": [)" + repeat(100, R"({"dim": 1, "trees": []})") + "]");
  // 13 values at the top and 12 in a tier: the 25 values of the file count
  // 3, and the 25th (0.5) is the one that takes a third.
  const std::string means_text = doc(ones + R"(, "feature_mean": [)" + repeat(13, "0") +
                                     R"(], "tiers": [{"dim": 1, "feature_mean": [)" + repeat(11, "0") +
                                     R"(, 0.5], "trees": []}])");
  // 25 values in one vector count 3; the 13th takes a second.
  const std::string one_mean_text = doc(ones + R"(, "feature_mean": [)" + repeat(25, "0") + "]");
  const std::vector<Case> cases = {
      // The root is read after its children and is positioned by its
      // tree's record, past the root's closing brace and the comma after.
      {"nodes", nodes_text, 507, 502, past(nodes_text, three_nodes + ",")},
      {"top-level trees", doc(ones), 500, 499, past(doc(ones), "]")},
      {"tier trees", tier_trees_text, 504, 499, past(tier_trees_text, "0,null,0]]")},
      {"tiers", tiers_text, 400, 399, past(tiers_text, "]")},
      {"feature_mean values of the file", means_text, 507, 502, past(means_text, "0.5]")},
      // Past the 13th value's comma and the byte after it, looked at.
      {"feature_mean values, one vector", one_mean_text, 503, 501,
       past(one_mean_text, "[" + repeat(13, "0") + ",0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string packed = pack(c.text);
    ASSERT_LT(packed.size(), c.limit);
    auto at_limit = from_file(packed, c.units - packed.size());
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
    auto over = from_file(packed, c.limit - packed.size());
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().io_kind(), IoKind::InvalidData);
    EXPECT_EQ(over.error().message(), limit_error(packed.size(), c.limit, c.column));
  }
  EXPECT_EQ(RandomForestClassifier::kNodeAllowance, 1048576u);
}
