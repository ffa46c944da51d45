#include "auditor/src/main/scan_start.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/src/remote_models/text_forms.hpp"
#include "platform/log/log.hpp"

namespace quorvane_marrowgate {

namespace {

namespace rm = quorvane_marrowgate_core::remote_models;
namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "quorvane_marrowgate";

}  // namespace

platform::Result<scan::metrics::ScanMetrics> run_scan_start_with(Scan scan, std::string model, fs::path cache_dir,
                                                             stream::LatchedCancel latch, const ScanCommand& command) {
  // Text-inversion models from a directory, when one is named (no option of
  // this program names one).
  std::optional<rm::Vec2TextModels> vec2text;
  if (scan.vec2text_models_dir) {
    const fs::path& dir = *scan.vec2text_models_dir;
    vec2text = rm::Vec2TextModels{dir / "hypothesizer" / "model.safetensors", dir / "corrector" / "model.safetensors"};
  }

  // Text-inversion models are never fetched from the store.
  const rm::Provided provided{scan.svm_weights.has_value(), scan.forest_weights.has_value(), true};
  // Ctrl+C ends a request of the store at once.
  const rm::Cancelled cancelled = [latch] { return latch.is_cancelled(); };
  auto fetched = rm::fetch(kDetectorFamily, model, cache_dir, provided, cancelled);
  if (!fetched) {
    platform::log::debug(kLogTarget, "Error while fetching model with name '{}': {}", model, fetched.error().debug());
    // After Ctrl+C the store is not asked again: the resolution's own error,
    // that of the request it ended, is the result.
    if (latch.is_cancelled()) return platform::fail(fetched.error().to_error());
    auto names = rm::list(kDetectorFamily, cancelled);
    if (!names) return platform::fail(names.error().to_error());
    platform::log::warn(kLogTarget,
                        "Specified unsupported model name '{}', choose a supported model or provide your own weights "
                        "with `--svm-weights` and `--forest-weights`.",
                        model);
    // The names come from the store: their control characters are shown
    // escaped, so that none reaches the terminal.
    std::vector<std::string> shown;
    shown.reserve(names->size());
    for (const std::string& name : *names) shown.push_back(rm::escape_controls(name));
    platform::log::warn(kLogTarget, "Supported model names: {}", fmt::join(shown, ", "));
    return platform::fail("Specified an unsupported model name.");
  }
  const rm::CachedModels& cached = *fetched;
  platform::log::debug(kLogTarget, "Using {} model files", rm::debug_form(cached));
  platform::log::debug(kLogTarget, "Found supported model '{}', scanning for PII with it.", model);

  fs::path svm;
  if (scan.svm_weights) {
    svm = *scan.svm_weights;
  } else if (cached.svm) {
    svm = *cached.svm;
  } else {
    return platform::fail("No SVM weights available. Provide --svm-weights or use a supported --model.");
  }
  fs::path forest;
  if (scan.forest_weights) {
    forest = *scan.forest_weights;
  } else if (cached.multi_label_forest) {
    forest = *cached.multi_label_forest;
  } else {
    return platform::fail("No forest weights available. Provide --forest-weights or use a supported --model.");
  }
  if (!vec2text) vec2text = cached.vec2text;

  return command(std::move(scan.input_source), std::move(svm), std::move(forest), std::move(scan.report_path),
                 std::move(vec2text), std::move(latch), scan.inversion_top_k);
}

platform::Result<scan::metrics::ScanMetrics> run_scan_start(Scan scan, std::string model, fs::path cache_dir,
                                                        stream::LatchedCancel latch) {
  return run_scan_start_with(std::move(scan), std::move(model), std::move(cache_dir), std::move(latch),
                         &scan::cli::handle_command);
}

}  // namespace quorvane_marrowgate
