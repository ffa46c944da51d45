#include "core/src/svm/svm.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/io/io.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace quorvane_marrowgate_core::svm {

using platform::Error;
using platform::Result;
using platform::fail;
using platform::tensor::Device;
using platform::tensor::DType;
using platform::tensor::Shape;
using platform::tensor::Tensor;

namespace {

constexpr std::string_view kMatryoshkaNote =
    "Results are meaningful only if both come from the same Matryoshka family (e.g. voyage-4-large at 2048 "
    "reduced to its 1024-dim prefix)";

// The whole file as text, or the system's description of the failure.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto fd = platform::io::open(path.c_str(), platform::io::OpenMode::Read);
  if (!fd) return fail(std::move(fd).error());
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    auto got = platform::io::read(fd->get(), buffer, sizeof buffer);
    if (!got) return fail(std::move(got).error());
    if (*got == 0) break;
    text.append(buffer, *got);
  }
  fd->reset();
  if (!platform::text::utf8::valid(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

Result<Svm> Svm::load_from_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return fail(fmt::format("File read error: {}", text.error().message()));
  auto model = parse_svm_model(*text);
  if (!model) return fail(fmt::format("Deserialization error: {}", model.error().message()));
  // The device is chosen only once the file has parsed; a device that
  // cannot be set up leaves the CPU, silently.
  const Device device = Device::cuda_if_available(0);
  return from_model(*std::move(model), device);
}

Result<Svm> Svm::from_model(SvmModel model, const Device& device) {
  std::optional<Tensor> support_vectors, support_labels, alphas, feature_mean;
  if (!model.support_vectors.empty()) {
    const std::size_t n_sv = model.support_labels.size();
    if (n_sv == 0)
      return fail(fmt::format(
          "invalid SVM weights: `support_vectors` has {} entries but `support_labels` is empty, so the "
          "support-vector width cannot be derived",
          model.support_vectors.size()));
    if (model.alphas.size() < n_sv)
      return fail(fmt::format(
          "invalid SVM weights: `alphas` holds {} values but `support_labels` holds {}; every support vector "
          "needs a coefficient",
          model.alphas.size(), n_sv));
    std::size_t total = 0;
    for (const auto& row : model.support_vectors) total += row.size();
    const std::size_t d = total / n_sv;
    // One contiguous buffer of the first n_sv * d values, cut into rows of d.
    std::vector<float> flat;
    flat.reserve(n_sv * d);
    for (const auto& row : model.support_vectors) {
      const std::size_t room = n_sv * d - flat.size();
      if (room == 0) break;
      const std::size_t take = std::min(room, row.size());
      flat.insert(flat.end(), row.begin(), row.begin() + static_cast<std::ptrdiff_t>(take));
    }
    model.support_vectors.clear();
    auto sv = Tensor::from_vec(std::move(flat), Shape{n_sv, d}, device);
    if (!sv) return fail(sv.error());
    auto labels = Tensor::from_vec(std::move(model.support_labels), Shape{n_sv}, device);
    if (!labels) return fail(labels.error());
    auto coefficients = Tensor::from_slice(std::span<const float>(model.alphas.data(), n_sv), Shape{n_sv}, device);
    if (!coefficients) return fail(coefficients.error());
    support_vectors = *std::move(sv);
    support_labels = *std::move(labels);
    alphas = *std::move(coefficients);
  } else {
    auto empty = Tensor::zeros(Shape{0}, device);
    if (!empty) return fail(empty.error());
    alphas = *std::move(empty);
  }
  if (model.feature_mean) {
    const std::size_t m = model.feature_mean->size();
    auto mean = Tensor::from_vec(std::move(*model.feature_mean), Shape{m}, device);
    if (!mean) return fail(mean.error());
    feature_mean = *std::move(mean);
  }
  Svm svm(device, *std::move(alphas));
  svm.support_vectors_ = std::move(support_vectors);
  svm.support_labels_ = std::move(support_labels);
  svm.feature_mean_ = std::move(feature_mean);
  svm.bias_ = model.bias;
  svm.gamma_ = model.gamma;
  svm.kernel_type_ = model.kernel_type;
  svm.embedding_model_ = model.embedding_model;
  return svm;
}

std::optional<std::uint64_t> Svm::model_width() const {
  if (support_vectors_ && support_vectors_->rank() >= 2) return support_vectors_->shape()[1];
  if (feature_mean_ && feature_mean_->rank() >= 1) return feature_mean_->shape()[0];
  return std::nullopt;
}

Result<ReconciledSvm> Svm::reconcile_to_data_dim(std::uint64_t data_dim) && {
  const auto width = model_width();
  if (!width || *width == data_dim) return ReconciledSvm{std::move(*this), data_dim};
  const std::uint64_t w = *width;
  if (embedding_model_) {
    const EmbeddingModel space = *embedding_model_;
    if (is_matryoshka(space)) {
      const auto dims = output_dims(space);
      if (std::find(dims.begin(), dims.end(), data_dim) == dims.end()) {
        const std::string list = format_width_list(dims);
        return fail(fmt::format(
            "input embeddings are {0}-dim, which is not an output dimension {1} produces ({2}); a {0}-dim vector "
            "is not a valid prefix of a {1} embedding. Provide embeddings at one of {2}.",
            data_dim, as_str(space), list));
      }
    } else {
      return fail(fmt::format(
          "input embeddings are {0}-dim but this SVM was trained on fixed-width {1}-dim {2} embeddings, which have "
          "no valid {0}-dim form. Provide {1}-dim {2} embeddings, or use a model trained for the input's embedding "
          "space.",
          data_dim, w, as_str(space)));
    }
  }
  if (w < data_dim) {
    platform::log::warn(kLogTarget,
                        "input embeddings are {0}-dim but the SVM expects {1}; reduce each embedding to the model's "
                        "{1}-dim Matryoshka prefix. {2}.",
                        data_dim, w, kMatryoshkaNote);
    return ReconciledSvm{std::move(*this), w};
  }
  platform::log::warn(kLogTarget,
                      "input embeddings are {0}-dim but the SVM expects {1}; truncating the model to its {0}-dim "
                      "prefix. {2}.",
                      data_dim, w, kMatryoshkaNote);
  auto truncated = std::move(*this).truncate_to_dim(data_dim);
  if (!truncated) return fail(truncated.error());
  return ReconciledSvm{*std::move(truncated), data_dim};
}

Result<Svm> Svm::truncate_to_dim(std::uint64_t dim) && {
  if (kernel_type_ == KernelType::Rbf)
    return fail(
        "truncate_to_dim is only supported for the linear kernel; retrain at the target dimension to use RBF at a "
        "smaller dim");
  const auto width = model_width();
  if (!width) return fail("cannot truncate an untrained Svm with no support vectors or feature_mean");
  const std::uint64_t w = *width;
  if (dim == w) return std::move(*this);
  if (w < dim) return fail(fmt::format("cannot truncate to {}: model only has {} dimensions", dim, w));
  if (dim == 0) return fail("cannot truncate to 0 dimensions");
  // The first `dim` entries along `axis`, as a tensor of their own.
  const auto cut = [dim](std::optional<Tensor>& t, std::size_t axis) -> platform::Result<void> {
    if (!t) return {};
    auto view = t->narrow(axis, 0, dim);
    if (!view) return fail(view.error());
    auto copy = view->copy();
    if (!copy) return fail(copy.error());
    t = *std::move(copy);
    return {};
  };
  if (auto r = cut(support_vectors_, 1); !r) return fail(r.error());
  if (auto r = cut(feature_mean_, 0); !r) return fail(r.error());
  return std::move(*this);
}

KernelBlocks plan_kernel_blocks(std::size_t rows, std::size_t n_sv, std::size_t values_per_pair,
                                std::size_t max_rows, std::size_t budget_bytes) {
  // Pairs (row, support vector) that one block may hold; at least one.
  const std::size_t per_pair = std::max<std::size_t>(values_per_pair, 1);
  const std::size_t pair_bytes = per_pair > SIZE_MAX / sizeof(float) ? SIZE_MAX : per_pair * sizeof(float);
  const std::size_t pairs = std::max<std::size_t>(budget_bytes / pair_bytes, 1);
  // Down to a multiple of 4 (the distance kernel's tile side), so that a
  // block boundary never splits a tile that an uncut input would form.
  const auto aligned = [](std::size_t k) { return k >= 4 ? k / 4 * 4 : k; };
  const std::size_t row_cap = std::max<std::size_t>(std::min(rows, max_rows), 1);
  const std::size_t sv = std::max<std::size_t>(n_sv, 1);
  if (sv <= pairs) {
    const std::size_t fit = pairs / sv;
    return {fit >= row_cap ? row_cap : aligned(fit), n_sv};
  }
  return {1, aligned(pairs)};
}

namespace {

// op(t), with t's handle dropped as soon as the result exists, so that a
// block's input and output are the only two of its size alive at once.
template <typename Op>
Result<Tensor> consume(Tensor t, Op&& op) {
  return op(t);
}

// s[i] = sum_j K[i, j] * c[j]: the kernel block times the [1, n_sv]
// coefficient row, summed over the support-vector axis.
Result<Tensor> weighted_sums(Tensor kernel, const Tensor& coefficient_row) {
  auto weighted =
      consume(std::move(kernel), [&](const Tensor& k) { return k.broadcast_mul(coefficient_row); });
  if (!weighted) return weighted;
  return weighted->sum(1);
}

}  // namespace

Result<Tensor> blocked_sums(const Tensor& x, const Tensor& s, const Tensor& coefficient_row, KernelBlocks blocks,
                            const BlockKernel& kernel) {
  const std::size_t n = x.shape()[0], n_sv = s.shape()[0];
  // A block holds at least one row and one support vector.
  blocks.rows = std::max<std::size_t>(blocks.rows, 1);
  blocks.support_vectors = std::max<std::size_t>(blocks.support_vectors, 1);
  std::vector<Tensor> parts;
  std::size_t start = 0;
  // An input without rows still runs one (empty) block, so that its
  // operand checks are made; so does a set without support vectors, whose
  // empty block sums to 0 for every row.
  do {
    const std::size_t len = std::min(blocks.rows, n - start);
    auto xb = x.narrow(0, start, len);
    if (!xb) return xb;
    std::optional<Tensor> sums;
    std::size_t j = 0;
    do {
      const std::size_t width = std::min(blocks.support_vectors, n_sv - j);
      auto sb = s.narrow(0, j, width);
      if (!sb) return sb;
      auto cb = coefficient_row.narrow(1, j, width);
      if (!cb) return cb;
      Result<Tensor> part = [&]() -> Result<Tensor> {
        auto k = kernel(*xb, *sb);
        if (!k) return k;
        return weighted_sums(*std::move(k), *cb);
      }();
      if (!part) return part;
      if (!sums) {
        sums = *std::move(part);
      } else {
        auto added = sums->add(*part);
        if (!added) return added;
        sums = *std::move(added);
      }
      j += width;
    } while (j < n_sv);
    parts.push_back(*std::move(sums));
    start += len;
  } while (start < n);
  if (parts.size() == 1) return std::move(parts.front());
  return Tensor::cat(parts, 0);
}

Result<Tensor> Svm::linear_sums(const Tensor& x, const Tensor& coefficient_row, std::size_t budget_bytes) const {
  const Tensor& s = *support_vectors_;
  if (x.rank() == 2 && s.rank() == 2 && x.shape()[1] == s.shape()[1]) {
    // K = x . S^T, one product per block.
    const KernelBlocks blocks = plan_kernel_blocks(x.shape()[0], s.shape()[0], 1, x.shape()[0], budget_bytes);
    return blocked_sums(x, s, coefficient_row, blocks, [](const Tensor& xb, const Tensor& sb) -> Result<Tensor> {
      auto st = sb.t();
      if (!st) return st;
      return xb.matmul(*st);
    });
  }
  // Operands the product refuses: the product of the whole operands fails
  // on its shape checks, before it allocates anything.
  auto st = s.t();
  if (!st) return st;
  auto k = x.matmul(*st);
  if (!k) return k;
  return weighted_sums(*std::move(k), coefficient_row);
}

Result<Tensor> Svm::rbf_sums(const Tensor& input, const Tensor& coefficient_row, std::size_t budget_bytes) const {
  // A rank-3 input [a, c, d] is a * c rows: the middle axis is dropped when
  // it has size 1, else the first two are merged.
  auto flatten = [](const Tensor& t) -> Result<Tensor> {
    if (t.rank() != 3) return t;
    if (t.shape()[1] == 1) return t.squeeze(1);
    return t.reshape(Shape{t.shape()[0] * t.shape()[1], t.shape()[2]});
  };
  auto x = flatten(input);
  if (!x) return x;
  auto s = flatten(*support_vectors_);
  if (!s) return s;
  auto rows = x->dim(0);
  if (!rows) return fail(rows.error());
  auto n_sv = s->dim(0);
  if (!n_sv) return fail(n_sv.error());
  const float neg_gamma = -gamma_;

  // exp(-gamma * D) for a block's distances, each step's input released as
  // soon as the next step has its result.
  auto kernel_of = [neg_gamma](Result<Tensor> dist) -> Result<Tensor> {
    if (!dist) return dist;
    auto scaled = consume(*std::move(dist), [neg_gamma](const Tensor& t) { return t.affine(neg_gamma, 0.0f); });
    if (!scaled) return scaled;
    return consume(*std::move(scaled), [](const Tensor& t) { return t.exp(); });
  };
  // The distances by the broadcast sequence: (x[:, None] - s[None])^2
  // summed over the last axis.
  auto literal_distance = [](const Tensor& xb, const Tensor& sb) -> Result<Tensor> {
    auto x3 = xb.unsqueeze(1);
    if (!x3) return x3;
    auto s3 = sb.unsqueeze(0);
    if (!s3) return s3;
    auto diff = x3->broadcast_sub(*s3);
    if (!diff) return diff;
    auto sq = consume(*std::move(diff), [](const Tensor& t) { return t.sqr(); });
    if (!sq) return sq;
    if (sq->rank() == 0) return fail("sum: dimension 0 out of range for shape []");
    return sq->sum(sq->rank() - 1);
  };

  if (x->rank() == 2 && s->rank() == 2) {
    const std::size_t dx = x->shape()[1], ds = s->shape()[1];
    // Equal widths take the fused distance; a width of 1 on either side
    // broadcasts, through a difference tensor of the larger width.
    const bool fused = dx == ds;
    if (fused || dx == 1 || ds == 1) {
      // Without rows and with more support vectors than a chunk holds there
      // is no chunk to compute: an empty [0] result like the one-pass path's.
      if (*rows == 0 && *n_sv > kRbfChunkRows) return Tensor::zeros(Shape{0}, device_);
      const KernelBlocks blocks =
          plan_kernel_blocks(*rows, *n_sv, fused ? 1 : std::max(dx, ds), kRbfChunkRows, budget_bytes);
      return blocked_sums(*x, *s, coefficient_row, blocks, [&](const Tensor& xb, const Tensor& sb) {
        return kernel_of(fused ? xb.squared_distance(sb) : literal_distance(xb, sb));
      });
    }
  }

  // Shapes that do not broadcast, and ranks other than 2: the broadcast
  // sequence literally, in chunks of 1000 rows against all support vectors.
  // Rank-2 operands that do not broadcast fail at the first chunk's
  // subtraction, before it allocates anything.
  auto block = [&](const Tensor& xb) { return kernel_of(literal_distance(xb, *s)); };
  if (*rows <= kRbfChunkRows && *n_sv <= kRbfChunkRows) {
    auto k = block(*x);
    if (!k) return k;
    return weighted_sums(*std::move(k), coefficient_row);
  }
  std::vector<Tensor> parts;
  parts.reserve((*rows + kRbfChunkRows - 1) / kRbfChunkRows);
  for (std::size_t start = 0; start < *rows; start += kRbfChunkRows) {
    const std::size_t len = std::min(kRbfChunkRows, *rows - start);
    auto chunk = x->narrow(0, start, len);
    if (!chunk) return chunk;
    auto k = block(*chunk);
    if (!k) return k;
    auto part = weighted_sums(*std::move(k), coefficient_row);
    if (!part) return part;
    parts.push_back(*std::move(part));
  }
  // No rows: nothing to join, an empty [0] result like the one-pass paths.
  if (parts.empty()) return Tensor::zeros(Shape{0}, device_);
  return Tensor::cat(parts, 0);
}

Result<Tensor> Svm::decision_values(const Tensor& input, std::size_t block_budget_bytes) const {
  // 1. Centre.
  Tensor x = input;
  if (feature_mean_) {
    auto mu = feature_mean_->reshape(Shape{1, feature_mean_->elem_count()});
    if (!mu) return mu;
    auto centred = input.broadcast_sub(*mu);
    if (!centred) return centred;
    x = *std::move(centred);
  }

  if (!support_vectors_ || !support_labels_) {
    // 2. No support vectors: every decision value is the bias.
    auto n = x.dim(0);
    if (!n) return fail(n.error());
    return Tensor::full(bias_, Shape{*n}, device_);
  }
  // 4. Coefficients, formed at every call, as a [1, n_sv] row.
  auto coefficients = alphas_.mul(*support_labels_);
  if (!coefficients) return coefficients;
  auto row = coefficients->reshape(Shape{1, coefficients->elem_count()});
  if (!row) return row;
  // 3 and 5. Kernel matrix [n, n_sv], weighted and summed per row.
  auto sums = kernel_type_ == KernelType::Linear ? linear_sums(x, *row, block_budget_bytes)
                                                 : rbf_sums(x, *row, block_budget_bytes);
  if (!sums) return sums;
  auto bias = Tensor::full(bias_, Shape{sums->elem_count()}, device_);
  if (!bias) return bias;
  return sums->add(*bias);
}

Result<Tensor> Svm::predict(const Tensor& input, std::size_t block_budget_bytes) const {
  auto decision = decision_values(input, block_budget_bytes);
  if (!decision) return decision;
  // 6. Sign: +1.0 where decision >= 0, else -1.0 (NaN compares false).
  auto mask = decision->ge(0.0f);
  if (!mask) return mask;
  auto as_f32 = mask->to_dtype(DType::F32);
  if (!as_f32) return as_f32;
  auto doubled = as_f32->affine(2.0f, 0.0f);
  if (!doubled) return doubled;
  return doubled->affine(1.0f, -1.0f);
}

}  // namespace quorvane_marrowgate_core::svm
