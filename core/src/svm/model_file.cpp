// The weight file's JSON form: the SvmModel record and the kernel names,
// read through the table-driven record reader. `embedding_model` is read
// through the vocabulary's own JSON form (core/src/lib.hpp).
#include <type_traits>

#include "core/src/svm/svm.hpp"
#include "platform/json/reader.hpp"

namespace quorvane_marrowgate_core::svm {

static auto json_enum(std::type_identity<KernelType>) {
  return platform::json::enumeration<KernelType>({{"Linear", KernelType::Linear}, {"Rbf", KernelType::Rbf}});
}

// Fields in declaration order. The two optional fields may be left off the
// end of the array form, and null means absent.
static auto json_record(std::type_identity<SvmModel>) {
  namespace json = platform::json;
  return json::record<SvmModel>("SvmModel",
                                json::required("bias", &SvmModel::bias),
                                json::required("support_vectors", &SvmModel::support_vectors),
                                json::required("support_labels", &SvmModel::support_labels),
                                json::required("alphas", &SvmModel::alphas),
                                json::required("c", &SvmModel::c),
                                json::required("kernel_type", &SvmModel::kernel_type),
                                json::required("gamma", &SvmModel::gamma),
                                json::defaulted("feature_mean", &SvmModel::feature_mean),
                                json::defaulted("embedding_model", &SvmModel::embedding_model));
}

platform::Result<SvmModel> parse_svm_model(std::string_view text) {
  auto model = platform::json::from_text<SvmModel>(text);
  if (!model) return platform::fail(model.error().message());
  return *std::move(model);
}

}  // namespace quorvane_marrowgate_core::svm
