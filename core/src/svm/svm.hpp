// The screening model: a kernel support-vector classifier that decides, for
// every input embedding, whether it is worth labelling.
//
// A weight file (JSON, the record SvmModel below) is read by
// Svm::load_from_file into an Svm whose arrays are f32 tensors on one
// device (CUDA device 0 when it can be set up, else the CPU). Before a scan
// the model is fitted to the data width with reconcile_to_data_dim; then
// predict screens one batch at a time, answering +1.0 (label it) or -1.0
// per row.
//
// Log target: "quorvane_marrowgate_core::svm".
//
// Thread-safety: an Svm is not changed after loading except through the
// consuming operations (reconcile_to_data_dim, truncate_to_dim). predict
// only reads the model and may be called from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/src/lib.hpp"
#include "platform/error/error.hpp"
#include "platform/tensor/tensor.hpp"

namespace quorvane_marrowgate_core::svm {

inline constexpr std::string_view kLogTarget = "quorvane_marrowgate_core::svm";

// Rows per kernel block of the RBF kernel: larger inputs are cut into
// blocks of this many rows (fewer when a block would exceed the budget
// below).
inline constexpr std::size_t kRbfChunkRows = 1000;

// The most bytes that one kernel block, difference tensor or weighted
// product of a prediction may take. predict computes the kernel matrix
// [rows, n_sv] block by block within it, so the memory a batch needs does
// not grow with the number of support vectors.
inline constexpr std::size_t kBlockBudgetBytes = std::size_t{64} << 20;

// How the kernel matrix of one prediction is cut: rows in blocks of `rows`
// and support vectors in blocks of `support_vectors` (the last block of
// each may be shorter).
struct KernelBlocks {
  std::size_t rows = 0;
  std::size_t support_vectors = 0;
  bool operator==(const KernelBlocks&) const = default;
};

// The blocks for `rows` input rows against `n_sv` support vectors, where
// one (row, support vector) pair takes `values_per_pair` floats (1 for a
// kernel value, the width for a difference tensor), at most `max_rows`
// rows a block, each block within `budget_bytes` (a 1 x 1 block when even
// that exceeds it).
//
// The support vectors are cut only when one row against all of them
// exceeds the budget; then the blocks are single rows. Otherwise every
// block holds all of them and as many rows as fit, a multiple of 4 when
// fewer than max_rows fit. A row's sum over the support vectors therefore
// adds its terms in the same order whatever the block, unless the
// support vectors are cut.
KernelBlocks plan_kernel_blocks(std::size_t rows, std::size_t n_sv, std::size_t values_per_pair,
                                std::size_t max_rows, std::size_t budget_bytes);

// One block of a kernel matrix: K[i, j] for the rows of an input block and
// the support vectors of a support-vector block.
using BlockKernel =
    std::function<platform::Result<platform::tensor::Tensor>(const platform::tensor::Tensor&, const platform::tensor::Tensor&)>;

// s[i] = sum_j K[i, j] * c[j] for rank-2 x [n, .] and s [n_sv, .] and the
// [1, n_sv] coefficient row c, with K computed by `kernel(x block, s
// block)` one block of `blocks` at a time (a block size of 0 is taken as
// 1). A row block's sums over successive support-vector blocks are added
// up in order; the row blocks' sums are joined in order. Only one block
// (and what its kernel makes on the way) exists at a time. With a single
// block this is kernel(x, s) weighted and summed, nothing else. An input
// without rows, or a set without support vectors, still runs one empty
// block, so that the operands are checked; without support vectors every
// row's sum is 0.
platform::Result<platform::tensor::Tensor> blocked_sums(const platform::tensor::Tensor& x,
                                                        const platform::tensor::Tensor& s,
                                                        const platform::tensor::Tensor& coefficient_row,
                                                        KernelBlocks blocks, const BlockKernel& kernel);

enum class KernelType : std::uint8_t {
  Linear = 0,  // K(x, s) = x . s
  Rbf = 1,     // K(x, s) = exp(-gamma * |x - s|^2)
};

// The weight file's record, fields in declaration order.
struct SvmModel {
  float bias = 0.0f;
  std::vector<std::vector<float>> support_vectors;
  std::vector<float> support_labels;
  std::vector<float> alphas;
  float c = 0.0f;
  KernelType kernel_type = KernelType::Linear;
  float gamma = 0.0f;
  std::optional<std::vector<float>> feature_mean;
  std::optional<EmbeddingModel> embedding_model;
};

// Parses a weight file's text as one SvmModel (object or array form). The
// error is the JSON reader's message with its position.
platform::Result<SvmModel> parse_svm_model(std::string_view text);

class Svm;

// The outcome of fitting a model to the data width: the model and the width
// to which every input embedding must be reduced before screening.
struct ReconciledSvm;

class Svm {
 public:
  // Reads the weight file at `path`, chooses the device and builds the
  // model's tensors on it. Fails with "File read error: {}" or
  // "Deserialization error: {}" (new errors without a cause), with a
  // refusal of weights that cannot be screened with, or with the tensor
  // library's error.
  static platform::Result<Svm> load_from_file(const std::filesystem::path& path);

  // Builds the model from a parsed record on `device`. Support vectors are
  // cut into rows of (values / labels) in order; refuses support vectors
  // with no labels and fewer coefficients than labels.
  static platform::Result<Svm> from_model(SvmModel model, const platform::tensor::Device& device);

  // Fits the model to the data width; consumes the model.
  platform::Result<ReconciledSvm> reconcile_to_data_dim(std::uint64_t data_dim) &&;

  // Cuts a linear model to its first `dim` columns; consumes the model.
  platform::Result<Svm> truncate_to_dim(std::uint64_t dim) &&;

  // +1.0 / -1.0 per row of `x` ([n, d], or [a, c, d] for the RBF kernel),
  // as an [n] f32 tensor on the model's device. Errors are the tensor
  // library's, unchanged. The kernel matrix is computed in blocks of at
  // most `block_budget_bytes` (see plan_kernel_blocks).
  platform::Result<platform::tensor::Tensor> predict(const platform::tensor::Tensor& x) const {
    return predict(x, kBlockBudgetBytes);
  }
  platform::Result<platform::tensor::Tensor> predict(const platform::tensor::Tensor& x,
                                                     std::size_t block_budget_bytes) const;

  // The decision value of every row of `x` (sum_j K[i, j] alpha_j y_j + b;
  // the bias alone without support vectors), as an [n] f32 tensor: what
  // predict takes the sign of.
  platform::Result<platform::tensor::Tensor> decision_values(const platform::tensor::Tensor& x,
                                                             std::size_t block_budget_bytes = kBlockBudgetBytes) const;

  // The support-vector width, else the feature_mean length, else none.
  std::optional<std::uint64_t> model_width() const;

  const platform::tensor::Device& device() const noexcept { return device_; }
  const std::optional<platform::tensor::Tensor>& support_vectors() const noexcept { return support_vectors_; }
  const std::optional<platform::tensor::Tensor>& support_labels() const noexcept { return support_labels_; }
  // Empty (and never read) when there are no support vectors.
  const platform::tensor::Tensor& alphas() const noexcept { return alphas_; }
  const std::optional<platform::tensor::Tensor>& feature_mean() const noexcept { return feature_mean_; }
  float bias() const noexcept { return bias_; }
  float gamma() const noexcept { return gamma_; }
  KernelType kernel_type() const noexcept { return kernel_type_; }
  std::optional<EmbeddingModel> embedding_model() const noexcept { return embedding_model_; }

 private:
  Svm(platform::tensor::Device device, platform::tensor::Tensor alphas)
      : device_(std::move(device)), alphas_(std::move(alphas)) {}

  // s[i] = sum_j K[i, j] * c[j], block by block, for each kernel.
  platform::Result<platform::tensor::Tensor> linear_sums(const platform::tensor::Tensor& x,
                                                         const platform::tensor::Tensor& coefficients,
                                                         std::size_t budget_bytes) const;
  platform::Result<platform::tensor::Tensor> rbf_sums(const platform::tensor::Tensor& x,
                                                      const platform::tensor::Tensor& coefficients,
                                                      std::size_t budget_bytes) const;

  platform::tensor::Device device_;
  std::optional<platform::tensor::Tensor> support_vectors_;
  std::optional<platform::tensor::Tensor> support_labels_;
  platform::tensor::Tensor alphas_;
  std::optional<platform::tensor::Tensor> feature_mean_;
  float bias_ = 0.0f;
  float gamma_ = 0.0f;
  KernelType kernel_type_ = KernelType::Linear;
  std::optional<EmbeddingModel> embedding_model_;
};

struct ReconciledSvm {
  Svm svm;
  std::uint64_t screening_dim;
};

}  // namespace quorvane_marrowgate_core::svm
