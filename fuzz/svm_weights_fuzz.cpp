// The screening weight file: Svm::load_from_file on the input as a file,
// then, for a model that loads, a width fit and one prediction.
//
// Properties:
// - the file loader and the in-memory parser agree: a file that is not
//   UTF-8 is a "File read error", and a UTF-8 file parses through the
//   loader exactly when parse_svm_model takes its text;
// - a UTF-8 text that parses holds only paired surrogate escapes;
// - a model that loads holds only finite numbers;
// - a prediction, when it succeeds, answers +1 or -1 for every row;
// - a prediction in small kernel blocks fails exactly when the whole one
//   does, with the same message.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/src/svm/svm.hpp"
#include "fuzz/common.hpp"

namespace svm = quorvane_marrowgate_core::svm;
using platform::tensor::Device;
using platform::tensor::Shape;
using platform::tensor::Tensor;

namespace {
qmg_fuzz::Harness* g;

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g = new qmg_fuzz::Harness("svm-weights");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qmg_fuzz::as_text(data, size);
  g->file.write(text);
  g->log.reset();

  auto loaded = svm::Svm::load_from_file(g->file.path());
  auto parsed = svm::parse_svm_model(text);
  // The loader checks the whole file for UTF-8 before parsing; its text
  // must then hold only paired surrogate escapes.
  if (!qmg_fuzz::valid_utf8(text)) {
    QMG_REQUIRE(!loaded && starts_with(loaded.error().message(), "File read error: "),
                      "a file that is not UTF-8 was not refused as unreadable");
    return 0;
  }
  if (parsed) QMG_REQUIRE(qmg_fuzz::strict_json_text(text), "parsed a text that is not strict JSON");
  if (!parsed) {
    QMG_REQUIRE(!loaded && loaded.error().message() == "Deserialization error: " + parsed.error().message(),
                      "loader and parser disagree on a text that does not parse",
                      loaded ? "loaded" : loaded.error().message());
    return 0;
  }
  if (!loaded) {
    QMG_REQUIRE(!starts_with(loaded.error().message(), "File read error: ") &&
                          !starts_with(loaded.error().message(), "Deserialization error: "),
                      "the loader refused a text that parses", loaded.error().message());
    return 0;
  }

  // A model that loads holds only finite numbers: one beyond the f32 range
  // fails the load.
  QMG_REQUIRE(std::isfinite(loaded->bias()) && std::isfinite(loaded->gamma()),
              "loaded a bias or gamma that is not finite");
  for (const auto* tensor : {&loaded->support_vectors(), &loaded->support_labels(), &loaded->feature_mean()}) {
    if (!tensor->has_value()) continue;
    auto values = (*tensor)->to_vec_f32();
    QMG_REQUIRE(values.has_value(), "weights copy to host");
    for (float v : *values) QMG_REQUIRE(std::isfinite(v), "loaded a weight that is not finite");
  }

  // Fit to a width near the model's own (equal, narrower or wider, chosen
  // by the input's size so that every input always takes the same path).
  const std::uint64_t own = loaded->model_width().value_or(4);
  const std::uint64_t choices[] = {own, own / 2, own + 1};
  std::uint64_t width = choices[size % 3];
  if (width == 0 || width > 4096) width = own == 0 || own > 4096 ? 4 : own;
  auto fitted = std::move(*loaded).reconcile_to_data_dim(width);
  if (!fitted) return 0;
  const std::size_t d = fitted->screening_dim;
  if (d == 0 || d > 4096) return 0;
  const std::size_t rows = 3;
  std::vector<float> x(rows * d);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 7919) % 17) / 8.0f - 1.0f;
  auto input = Tensor::from_vec(std::move(x), Shape{rows, d}, fitted->svm.device());
  QMG_REQUIRE(input.has_value(), "input tensor");
  auto out = fitted->svm.predict(*input);
  // The same prediction in kernel blocks of at most 16 values fails
  // exactly when the whole one does, with the same message.
  auto blocked = fitted->svm.predict(*input, 16 * sizeof(float));
  QMG_REQUIRE(out.has_value() == blocked.has_value(), "a prediction in blocks and a whole one disagree on failing",
              out ? blocked.error().message() : out.error().message());
  if (!out) {
    QMG_REQUIRE(out.error().message() == blocked.error().message(),
                "a prediction in blocks fails with another message", blocked.error().message());
    return 0;
  }
  for (const auto* result : {&out, &blocked}) {
    auto values = (*result)->to_vec_f32();
    QMG_REQUIRE(values.has_value(), "prediction copy to host");
    QMG_REQUIRE(values->size() == rows, "prediction has not one value per row");
    for (float v : *values) QMG_REQUIRE(v == 1.0f || v == -1.0f, "prediction is not +1 or -1");
  }
  return 0;
}
