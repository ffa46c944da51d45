// The weight file's JSON form: the SvmModel record and the kernel names,
// read through the table-driven record reader. `embedding_model` is read
// through the vocabulary's own JSON form (core/src/lib.hpp); every number
// must lie in the f32 range.
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/src/svm/svm.hpp"
#include "platform/json/reader.hpp"

namespace quorvane_marrowgate_core::svm {

static auto json_enum(std::type_identity<KernelType>) {
  return platform::json::enumeration<KernelType>({{"Linear", KernelType::Linear}, {"Rbf", KernelType::Rbf}});
}

// Readers of the numbers of the file, each of which must stay finite as an
// f32: a number beyond that range would become an infinity and decide
// every prediction, so it fails the load, naming its field.
static auto finite_f32(std::string_view field) {
  return [field](auto& r, float& v) { return r.read_finite_f32(v, field); };
}
static auto finite_f32_list(std::string_view field) {
  return [field](auto& r, std::vector<float>& values) { return r.read_finite_f32_seq(values, field); };
}

// Fields in declaration order. The two optional fields may be left off the
// end of the array form, and null means absent.
static auto json_record(std::type_identity<SvmModel>) {
  namespace json = platform::json;
  return json::record<SvmModel>(
      "SvmModel", json::required("bias", &SvmModel::bias).read_with(finite_f32("bias")),
      json::required("support_vectors", &SvmModel::support_vectors)
          .read_with([](auto& r, std::vector<std::vector<float>>& rows) {
            return r.read_seq(rows, finite_f32_list("support_vectors"));
          }),
      json::required("support_labels", &SvmModel::support_labels).read_with(finite_f32_list("support_labels")),
      json::required("alphas", &SvmModel::alphas).read_with(finite_f32_list("alphas")),
      json::required("c", &SvmModel::c).read_with(finite_f32("c")),
      json::required("kernel_type", &SvmModel::kernel_type),
      json::required("gamma", &SvmModel::gamma).read_with(finite_f32("gamma")),
      json::defaulted("feature_mean", &SvmModel::feature_mean)
          .read_with([](auto& r, std::optional<std::vector<float>>& mean) {
            return r.read_optional(mean, finite_f32_list("feature_mean"));
          }),
      json::defaulted("embedding_model", &SvmModel::embedding_model));
}

platform::Result<SvmModel> parse_svm_model(std::string_view text) {
  auto model = platform::json::from_text<SvmModel>(text);
  if (!model) return platform::fail(model.error().message());
  return *std::move(model);
}

}  // namespace quorvane_marrowgate_core::svm
