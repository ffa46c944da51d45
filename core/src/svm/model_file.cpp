#include "core/src/svm/mod.hpp"

namespace quorvane_marrowgate_core::svm {

// Until the JSON record reader is in the tree, weight files cannot be read.
platform::Result<SvmModel> parse_svm_model(std::string_view) {
  return platform::fail("the JSON record reader is not built yet");
}

}  // namespace quorvane_marrowgate_core::svm
