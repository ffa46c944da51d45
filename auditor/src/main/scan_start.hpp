// The scan-start block: decides which weight files the scan uses (the paths
// given on the command line, or files the model store resolves for the
// named model into the cache), reports a model the store cannot resolve
// together with the names it offers, and otherwise runs the scan command.
//
// Everything runs on the calling thread, one blocking step after another;
// the store client does its own network I/O inside each call. Log events
// have the target "quorvane_marrowgate".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auditor/src/cli.hpp"
#include "auditor/src/scan/cli.hpp"
#include "auditor/src/scan/metrics.hpp"
#include "auditor/src/stream.hpp"
#include "core/src/remote_models.hpp"
#include "platform/error/error.hpp"

namespace quorvane_marrowgate {

// The detector family every model of this program belongs to.
inline constexpr std::string_view kDetectorFamily = "pii-detector-v1";

// Resolves the weight files for `model` (through the store unless both
// weight paths are given) and runs scan::cli::handle_command with them,
// returning its result unchanged. Fails with the store listing's error when
// even the list of supported models cannot be read, with "Specified an
// unsupported model name." when the model cannot be resolved, and with
// "No SVM weights available. ..." / "No forest weights available. ..." when
// a weight file is still missing. Once `latch` is set, a request of the
// store ends at once and the block fails with the store's error of the
// resolution (the Network error of the request that was ended) without
// asking the store for the list.
platform::Result<scan::metrics::ScanMetrics> run_scan_start(Scan scan, std::string model,
                                                        std::filesystem::path cache_dir, stream::LatchedCancel latch);

// The scan command as the block calls it; tests substitute their own.
using ScanCommand = std::function<platform::Result<scan::metrics::ScanMetrics>(
    InputSource, std::filesystem::path, std::filesystem::path, std::optional<std::filesystem::path>,
    scan::cli::TextInversionModels, stream::LatchedCancel, std::uint64_t)>;

// run_scan_start with the scan command given.
platform::Result<scan::metrics::ScanMetrics> run_scan_start_with(Scan scan, std::string model,
                                                             std::filesystem::path cache_dir,
                                                             stream::LatchedCancel latch, const ScanCommand& command);

}  // namespace quorvane_marrowgate
