#include "auditor/src/scan/cli.hpp"

namespace quorvane_marrowgate::scan::cli {

platform::Result<metrics::ScanMetrics> handle_command(InputSource, std::filesystem::path, std::filesystem::path,
                                                      std::optional<std::filesystem::path>, TextInversionModels,
                                                      stream::LatchedCancel, std::uint64_t) {
  return platform::fail("the scan command is not available in this build yet");
}

}  // namespace quorvane_marrowgate::scan::cli
