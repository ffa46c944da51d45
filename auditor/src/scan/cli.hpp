// The body of the `scan` command: loads both classifiers, opens the input,
// checks widths, drives the batched scan stream and writes the JSON (and,
// when asked, PDF) report. Runs entirely on the calling thread; the only
// other party is the latch's watcher thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>
#include <string>

#include "auditor/src/cli.hpp"
#include "auditor/src/scan/metrics.hpp"
#include "auditor/src/scan/scan.hpp"
#include "auditor/src/stream.hpp"
#include "core/src/remote_models.hpp"
#include "platform/error/error.hpp"

namespace quorvane_marrowgate::scan::cli {

inline constexpr const char* kLogTarget = "quorvane_marrowgate::scan::cli";

// The text-inversion model files, when the scan-start block found them. The
// scan keeps the vectors of the most severe findings only when they are
// present and the inversion count is not 0; otherwise it clears every mark.
using TextInversionModels = std::optional<quorvane_marrowgate_core::remote_models::Vec2TextModels>;

// The report stem of an input path: its file name up to its last ".", or
// the whole name when it has none or only a leading one; none when the path
// has no file name ("", "/", ".", or ending in "..").
std::optional<std::string> report_stem(const std::filesystem::path& input);

// The scan stream over `records`: counted, those that `screening` cannot
// score (a value that is not finite, a width other than the model's)
// dropped with a WARN, cut into batches of 5000 that `screening` and
// `labelling` classify, stopped by the latch, findings counted and sampled
// to the console (see CliOutputExt::cli_output). Yields each finding,
// vector included, as its batch is classified. It holds two references to
// `shared` until it goes.
platform::BoxStream<LabelledEmbedding> finding_stream(
    platform::BoxStream<InputEmbedding> records, const quorvane_marrowgate_core::svm::Svm& screening,
    const quorvane_marrowgate_core::forest::RandomForestClassifier& labelling, const stream::LatchedCancel& latch,
    const metrics::SharedMetrics& shared);

// The findings of finding_stream, handed on in order, vectors included,
// each as its batch is classified; once the last has been handed on, the
// stream's stages are released, and with them every reference they took
// to `shared`.
platform::BoxStream<LabelledEmbedding> collect_findings(
    platform::BoxStream<InputEmbedding> records, const quorvane_marrowgate_core::svm::Svm& screening,
    const quorvane_marrowgate_core::forest::RandomForestClassifier& labelling, const stream::LatchedCancel& latch,
    const metrics::SharedMetrics& shared);

// Runs one scan and returns its metrics, or the error that ended it.
platform::Result<metrics::ScanMetrics> handle_command(InputSource input_source, std::filesystem::path svm_weights,
                                                      std::filesystem::path forest_weights,
                                                      std::optional<std::filesystem::path> report_path,
                                                      TextInversionModels vec2text_models,
                                                      stream::LatchedCancel latch, std::uint64_t inversion_top_k);

}  // namespace quorvane_marrowgate::scan::cli
