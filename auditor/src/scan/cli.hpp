// The body of the `scan` command: loads both classifiers, opens the input,
// checks widths, drives the batched scan stream and writes the JSON (and,
// when asked, PDF) report. Runs entirely on the calling thread; the only
// other party is the latch's watcher thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "auditor/src/cli.hpp"
#include "auditor/src/scan/metrics.hpp"
#include "auditor/src/stream.hpp"
#include "platform/error/error.hpp"

namespace quorvane_marrowgate::scan::cli {

inline constexpr const char* kLogTarget = "quorvane_marrowgate::scan::cli";

// The text-inversion model files. Nothing in this program supplies them;
// the scan only clears the inversion marks when they are absent.
using TextInversionModels = std::optional<std::filesystem::path>;

// Runs one scan and returns its metrics, or the error that ended it.
platform::Result<metrics::ScanMetrics> handle_command(InputSource input_source, std::filesystem::path svm_weights,
                                                      std::filesystem::path forest_weights,
                                                      std::optional<std::filesystem::path> report_path,
                                                      TextInversionModels vec2text_models,
                                                      stream::LatchedCancel latch, std::uint64_t inversion_top_k);

}  // namespace quorvane_marrowgate::scan::cli
