// Loading a labelling weight file: the buffered file, an optional gzip
// decoder, and the JSON records of the forest read straight into the flat
// tree layout.
//
// The JSON reader is table-driven; ForestReader below declares the file's
// records, fields in order. It owns the TreeBuilder of the tree being read,
// and the records' tree, node and prediction fields are read by its own
// functions: a node is added to the builder as soon as its record is
// complete (children before parents), so no node tree of heap objects is
// ever built.
//
// Every number of the file (a threshold, a mean value, the vote decay) must
// lie in the f32 range: one beyond it would become an infinity that sends
// every sample one way or swamps the votes, so it fails the load, naming
// its field.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/src/forest/file_source.hpp"
#include "core/src/forest/multi_label.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/source.hpp"

namespace quorvane_marrowgate_core::forest::multi_label {

namespace {

namespace json = platform::json;

using NodeRef = TreeBuilder::NodeRef;
using PredictionRef = TreeBuilder::PredictionRef;

// A node's fields, its children and prediction already in the builder.
struct RawNode {
  std::optional<std::uint64_t> feature_idx;
  std::optional<float> threshold;
  std::optional<NodeRef> left;
  std::optional<NodeRef> right;
  std::optional<PredictionRef> prediction;
};

// A tree's fields, its root already in the builder.
struct RawTree {
  NodeRef root{0};
  std::uint64_t max_depth = 0;
  std::uint64_t min_samples_split = 0;
  std::optional<std::uint64_t> max_features;
  std::uint64_t n_labels = 0;
};

// Reads one labelling weight file from a byte source into the model. Used
// for one load; the builder is emptied at the start of every tree. The
// model may take `node_allowance` nodes' worth plus one per byte of
// `file` (its size when it is a regular file, `size`, else the bytes read
// so far): a node counts one, a tree or a tier four, and every twelve
// feature_mean values of the file (rounded up) one. Each item is charged
// once its text is read, before it is stored.
class ForestReader {
 public:
  ForestReader(std::uint64_t max_votes, std::uint64_t node_allowance, const BufferedFile& file,
               std::optional<std::uint64_t> size)
      : builder_(max_votes), max_votes_(max_votes), node_allowance_(node_allowance), file_(file), size_(size) {}
  json::Result<RandomForestClassifier> read(json::ByteSource& source);

 private:
  using Reader = json::StreamReader;

  // A list of trees, each finished into the flat layout once its record is
  // read.
  auto trees_reader() {
    return [this](Reader& r, std::vector<DecisionTree>& trees) {
      return r.read_seq(trees, [this](Reader& rr, DecisionTree& tree) { return read_tree(rr, tree); });
    };
  }

  // A mean vector (or null), each value charged before it is kept.
  auto mean_reader() {
    return [this](Reader& r, std::optional<std::vector<float>>& mean) {
      return r.read_optional(mean, [this](Reader& rr, std::vector<float>& values) {
        return rr.read_seq(values, [this](Reader& rv, float& v) {
          return rv.read_finite_f32(v, "feature_mean") && (mean_values_++ % kValuesPerCharge != 0 || charge(rv, 1));
        });
      });
    };
  }

  auto node_record() {
    auto child = [this](Reader& r, std::optional<NodeRef>& node) {
      return r.read_optional(node, [this](Reader& rr, NodeRef& n) { return read_node(rr, n); });
    };
    return json::record<RawNode>(
        "DecisionNode", json::optional("feature_idx", &RawNode::feature_idx),
        json::optional("threshold", &RawNode::threshold)
            .read_with([](Reader& r, std::optional<float>& threshold) {
              return r.read_optional(threshold, [](Reader& rr, float& v) { return rr.read_finite_f32(v, "threshold"); });
            }),
        json::optional("left", &RawNode::left).read_with(child),
        json::optional("right", &RawNode::right).read_with(child),
        json::optional("prediction", &RawNode::prediction)
            .read_with([this](Reader& r, std::optional<PredictionRef>& prediction) {
              return r.read_optional(prediction, [this](Reader& rr, PredictionRef& p) { return read_prediction(rr, p); });
            }));
  }

  auto tree_record() {
    return json::record<RawTree>("DecisionTree",
                                 json::required("root", &RawTree::root).read_with([this](Reader& r, NodeRef& root) {
                                   return read_node(r, root);
                                 }),
                                 json::required("max_depth", &RawTree::max_depth),
                                 json::required("min_samples_split", &RawTree::min_samples_split),
                                 json::optional("max_features", &RawTree::max_features),
                                 json::required("n_labels", &RawTree::n_labels));
  }

  auto tier_record() {
    return json::record<ForestTier>("ForestTier", json::required("dim", &ForestTier::dim),
                                    json::defaulted("feature_mean", &ForestTier::feature_mean)
                                        .read_with(mean_reader()),
                                    json::required("trees", &ForestTier::trees).read_with(trees_reader()));
  }

  auto forest_record() {
    using F = RandomForestClassifier;
    return json::record<F>(
        "RandomForestClassifier", json::defaulted("trees", &F::trees).read_with(trees_reader()),
        json::required("n_estimators", &F::n_estimators), json::required("max_depth", &F::max_depth),
        json::required("min_samples_split", &F::min_samples_split), json::optional("max_features", &F::max_features),
        json::required("bootstrap", &F::bootstrap), json::required("n_labels", &F::n_labels),
        json::defaulted("n_features", &F::n_features),
        json::defaulted("feature_mean", &F::feature_mean).read_with(mean_reader()),
        json::defaulted("embedding_model", &F::embedding_model),
        json::defaulted("tiers", &F::tiers).read_with([this](Reader& r, std::vector<ForestTier>& tiers) {
          return r.read_seq(tiers, [this](Reader& rr, ForestTier& t) {
            return rr.read_record(t, tier_record()) && charge(rr, kTierCost);
          });
        }),
        json::defaulted("tier_vote_decay", &F::tier_vote_decay, 1.0f).read_with([](Reader& r, float& decay) {
          return r.read_finite_f32(decay, "tier_vote_decay");
        }));
  }

  bool read_tree(Reader& r, DecisionTree& out) {
    // Nodes left over from a tree that failed are dropped here; a failed
    // read ends the whole load anyway.
    builder_.clear();
    RawTree raw;
    if (!r.read_record(raw, tree_record()) || !charge(r, kTreeCost)) return false;
    out = builder_.finish(raw.root, raw.max_depth, raw.min_samples_split, raw.max_features, raw.n_labels);
    return true;
  }

  bool read_node(Reader& r, NodeRef& out) {
    RawNode raw;
    if (!r.read_record(raw, node_record()) || !charge(r, 1)) return false;
    out = builder_.node_with(raw.feature_idx, raw.threshold, raw.left, raw.right, raw.prediction);
    return true;
  }

  // Takes `cost` nodes' worth from the model's allowance, or fails when
  // that would take the model past it.
  bool charge(Reader& r, std::uint64_t cost) {
    const std::uint64_t bytes = size_ ? *size_ : file_.bytes_read();
    const std::uint64_t limit = bytes > UINT64_MAX - node_allowance_ ? UINT64_MAX : node_allowance_ + bytes;
    if (cost > limit - used_)
      return r.fail_custom(fmt::format(
          "a labelling weight file of {} bytes holds a larger model than {} node units (a decision-tree node "
          "counts 1, a tree or a tier 4, twelve feature_mean values 1)",
          bytes, limit));
    used_ += cost;
    return true;
  }

  // A prediction list, its true entries handed to the builder.
  bool read_prediction(Reader& r, PredictionRef& out) {
    if (!r.read_seq(entries_, [](Reader& rr, bool& e) { return rr.read_bool(e); })) return false;
    auto p = builder_.prediction(entries_);
    if (!p)
      return r.fail_custom(fmt::format("a decision tree holds more than {} true prediction entries", max_votes_));
    out = *p;
    return true;
  }

  TreeBuilder builder_;
  std::uint64_t max_votes_;
  std::uint64_t node_allowance_;
  const BufferedFile& file_;
  std::optional<std::uint64_t> size_;
  static constexpr std::uint64_t kTreeCost = 4, kTierCost = 4, kValuesPerCharge = 12;
  std::uint64_t used_ = 0;         // nodes' worth of the model read so far
  std::uint64_t mean_values_ = 0;  // feature_mean values read so far, all vectors together
  std::vector<bool> entries_;  // one prediction list at a time
};

json::Result<RandomForestClassifier> ForestReader::read(json::ByteSource& source) {
  Reader r(source);
  RandomForestClassifier model;
  if (!r.read_record(model, forest_record()) || !r.end() || r.failed()) return std::unexpected(r.error());
  return model;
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

}  // namespace

platform::Result<RandomForestClassifier> RandomForestClassifier::load_from_file(const std::string& path) {
  return detail::load_with_limits(path, {});
}

platform::Result<RandomForestClassifier> detail::load_with_limits(const std::string& path, LoadLimits limits) {
  auto file = BufferedFile::open(path);
  if (!file) return platform::fail(std::move(file).error());
  auto head = file->fill_buf();
  if (!head) return platform::fail(std::move(head).error());
  const bool gzip = head->size() >= 2 && static_cast<unsigned char>((*head)[0]) == 0x1f &&
                    static_cast<unsigned char>((*head)[1]) == 0x8b;
  auto size = file->regular_size();
  if (!size) return platform::fail(std::move(size).error());

  ForestReader reader(limits.max_votes, limits.node_allowance, *file, *size);
  json::Result<RandomForestClassifier> model = [&] {
    if (gzip) {
      GzipSource source(*file);
      return reader.read(source);
    }
    PlainSource source(*file);
    return reader.read(source);
  }();
  if (!model) return platform::fail(model.error().to_error());
  return *std::move(model);
}

}  // namespace quorvane_marrowgate_core::forest::multi_label
