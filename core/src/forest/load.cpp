#include "core/src/forest/multi_label.hpp"

namespace quorvane_marrowgate_core::forest::multi_label {

platform::Result<RandomForestClassifier> RandomForestClassifier::load_from_file(const std::string& path) {
  (void)path;
  return platform::fail("loading labelling models is not available in this build yet");
}

}  // namespace quorvane_marrowgate_core::forest::multi_label
