// Loading a labelling weight file: the buffered file, an optional gzip
// decoder, and the JSON records of the forest read straight into the flat
// tree layout.
//
// The JSON reader is table-driven; the records below declare the file's
// fields in order. A node record is read into the current tree's
// TreeBuilder as soon as it is complete (children before parents), so no
// node tree of heap objects is ever built. The current builder is the one
// installed for the calling thread by load_from_file.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/src/forest/file_source.hpp"
#include "core/src/forest/multi_label.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/source.hpp"

namespace quorvane_marrowgate_core::forest::multi_label {

namespace {

namespace json = platform::json;

thread_local TreeBuilder* tl_builder = nullptr;

// A node read into the current builder; `ref` names it there.
struct NodeSlot {
  TreeBuilder::NodeRef ref{0};
};

// A prediction list, its true entries already handed to the builder.
struct PredictionSlot {
  TreeBuilder::PredictionRef ref{0, 0, 0};
};

struct RawNode {
  std::optional<std::uint64_t> feature_idx;
  std::optional<float> threshold;
  std::optional<NodeSlot> left;
  std::optional<NodeSlot> right;
  std::optional<PredictionSlot> prediction;

  static auto json_record() {
    return json::record<RawNode>("DecisionNode", json::optional("feature_idx", &RawNode::feature_idx),
                                 json::optional("threshold", &RawNode::threshold),
                                 json::optional("left", &RawNode::left), json::optional("right", &RawNode::right),
                                 json::optional("prediction", &RawNode::prediction));
  }
};

struct RawTree {
  NodeSlot root;
  std::uint64_t max_depth = 0;
  std::uint64_t min_samples_split = 0;
  std::optional<std::uint64_t> max_features;
  std::uint64_t n_labels = 0;

  static auto json_record() {
    return json::record<RawTree>("DecisionTree", json::required("root", &RawTree::root),
                                 json::required("max_depth", &RawTree::max_depth),
                                 json::required("min_samples_split", &RawTree::min_samples_split),
                                 json::optional("max_features", &RawTree::max_features),
                                 json::required("n_labels", &RawTree::n_labels));
  }
};

// A whole tree, finished into the flat layout once its record is read.
struct TreeSlot {
  DecisionTree tree;
};

struct RawTier {
  std::uint64_t dim = 0;
  std::optional<std::vector<float>> feature_mean;
  std::vector<TreeSlot> trees;

  static auto json_record() {
    return json::record<RawTier>("ForestTier", json::required("dim", &RawTier::dim),
                                 json::defaulted("feature_mean", &RawTier::feature_mean),
                                 json::required("trees", &RawTier::trees));
  }
};

struct RawForest {
  std::vector<TreeSlot> trees;
  std::uint64_t n_estimators = 0;
  std::uint64_t max_depth = 0;
  std::uint64_t min_samples_split = 0;
  std::optional<std::uint64_t> max_features;
  bool bootstrap = false;
  std::uint64_t n_labels = 0;
  std::optional<std::uint64_t> n_features;
  std::optional<std::vector<float>> feature_mean;
  std::optional<EmbeddingModel> embedding_model;
  std::vector<RawTier> tiers;
  float tier_vote_decay = 1.0f;

  static auto json_record() {
    return json::record<RawForest>(
        "RandomForestClassifier", json::defaulted("trees", &RawForest::trees),
        json::required("n_estimators", &RawForest::n_estimators), json::required("max_depth", &RawForest::max_depth),
        json::required("min_samples_split", &RawForest::min_samples_split),
        json::optional("max_features", &RawForest::max_features), json::required("bootstrap", &RawForest::bootstrap),
        json::required("n_labels", &RawForest::n_labels), json::defaulted("n_features", &RawForest::n_features),
        json::defaulted("feature_mean", &RawForest::feature_mean),
        json::defaulted("embedding_model", &RawForest::embedding_model),
        json::defaulted("tiers", &RawForest::tiers),
        json::defaulted("tier_vote_decay", &RawForest::tier_vote_decay, 1.0f));
  }
};

std::vector<DecisionTree> take_trees(std::vector<TreeSlot>& slots) {
  std::vector<DecisionTree> trees;
  trees.reserve(slots.size());
  for (TreeSlot& s : slots) trees.push_back(std::move(s.tree));
  slots.clear();
  return trees;
}

// The byte sources the reader pulls from.
class PlainSource final : public json::ByteSource {
 public:
  explicit PlainSource(BufferedFile& file) : file_(file) {}
  platform::Result<std::size_t> read(char* buffer, std::size_t size) override { return file_.read(buffer, size); }

 private:
  BufferedFile& file_;
};

class GzipSource final : public json::ByteSource {
 public:
  explicit GzipSource(BufferedFile& file) : decoder_(file) {}
  platform::Result<std::size_t> read(char* buffer, std::size_t size) override { return decoder_.read(buffer, size); }

 private:
  GzipDecoder decoder_;
};

// Installs a builder for this thread for the length of one load.
class BuilderScope {
 public:
  BuilderScope() : previous_(tl_builder) { tl_builder = &builder_; }
  ~BuilderScope() { tl_builder = previous_; }
  BuilderScope(const BuilderScope&) = delete;
  BuilderScope& operator=(const BuilderScope&) = delete;

 private:
  TreeBuilder builder_;
  TreeBuilder* previous_;
};

}  // namespace

}  // namespace quorvane_marrowgate_core::forest::multi_label

namespace platform::json {

template <>
struct ValueReader<quorvane_marrowgate_core::forest::multi_label::NodeSlot> {
  template <class R>
  static bool read(R& r, quorvane_marrowgate_core::forest::multi_label::NodeSlot& out) {
    using namespace quorvane_marrowgate_core::forest::multi_label;
    RawNode raw;
    if (!r.read_record(raw)) return false;
    std::optional<TreeBuilder::NodeRef> left, right;
    if (raw.left) left = raw.left->ref;
    if (raw.right) right = raw.right->ref;
    std::optional<TreeBuilder::PredictionRef> prediction;
    if (raw.prediction) prediction = raw.prediction->ref;
    out.ref = tl_builder->node_with(raw.feature_idx, raw.threshold, left, right, prediction);
    return true;
  }
};

template <>
struct ValueReader<quorvane_marrowgate_core::forest::multi_label::PredictionSlot> {
  template <class R>
  static bool read(R& r, quorvane_marrowgate_core::forest::multi_label::PredictionSlot& out) {
    using namespace quorvane_marrowgate_core::forest::multi_label;
    // One list at a time is read here, so a scratch list serves them all.
    static thread_local std::vector<bool> entries;
    if (!r.read_seq(entries, [](R& rr, bool& e) { return rr.read_bool(e); })) return false;
    out.ref = tl_builder->prediction(entries);
    return true;
  }
};

template <>
struct ValueReader<quorvane_marrowgate_core::forest::multi_label::TreeSlot> {
  template <class R>
  static bool read(R& r, quorvane_marrowgate_core::forest::multi_label::TreeSlot& out) {
    using namespace quorvane_marrowgate_core::forest::multi_label;
    // Nodes left over from a tree that failed are dropped here; a failed
    // read ends the whole load anyway.
    tl_builder->clear();
    RawTree raw;
    if (!r.read_record(raw)) return false;
    out.tree = tl_builder->finish(raw.root.ref, raw.max_depth, raw.min_samples_split, raw.max_features,
                                  raw.n_labels);
    return true;
  }
};

}  // namespace platform::json

namespace quorvane_marrowgate_core::forest::multi_label {

platform::Result<RandomForestClassifier> RandomForestClassifier::load_from_file(const std::string& path) {
  auto file = BufferedFile::open(path);
  if (!file) return platform::fail(std::move(file).error());
  auto head = file->fill_buf();
  if (!head) return platform::fail(std::move(head).error());
  const bool gzip = head->size() >= 2 && static_cast<unsigned char>((*head)[0]) == 0x1f &&
                    static_cast<unsigned char>((*head)[1]) == 0x8b;

  BuilderScope scope;
  json::Result<RawForest> raw = [&]() -> json::Result<RawForest> {
    if (gzip) {
      GzipSource source(*file);
      return json::from_source<RawForest>(source);
    }
    PlainSource source(*file);
    return json::from_source<RawForest>(source);
  }();
  if (!raw) return platform::fail(raw.error().to_error());

  RandomForestClassifier model;
  model.trees = take_trees(raw->trees);
  model.n_estimators = raw->n_estimators;
  model.max_depth = raw->max_depth;
  model.min_samples_split = raw->min_samples_split;
  model.max_features = raw->max_features;
  model.bootstrap = raw->bootstrap;
  model.n_labels = raw->n_labels;
  model.n_features = raw->n_features;
  model.feature_mean = std::move(raw->feature_mean);
  model.embedding_model = raw->embedding_model;
  model.tiers.reserve(raw->tiers.size());
  for (RawTier& t : raw->tiers)
    model.tiers.push_back(ForestTier{t.dim, std::move(t.feature_mean), take_trees(t.trees)});
  model.tier_vote_decay = raw->tier_vote_decay;
  return model;
}

}  // namespace quorvane_marrowgate_core::forest::multi_label
