// One JSON Lines input: dataset::stream_jsonl<InputEmbedding> over the
// input as a file, against the in-memory and the streaming JSON reader on
// each line by itself.
//
// Properties:
// - the stream yields exactly the records that the in-memory reader reads
//   from the file's lines, in order (lines split at LF, a CR before the LF
//   dropped, lines that are not UTF-8 skipped);
// - one ERROR per line that is not UTF-8 and one WARN per other line that
//   is not blank and does not parse;
// - the streaming reader, fed the line in small uneven pieces, agrees with
//   the in-memory reader: the same record, or the same error text at the
//   same place (the stream's column may count the byte it looked at);
// - a line that parses is strict JSON (UTF-8, paired surrogate escapes);
// - read again with a line limit of 64 bytes, the stream yields the records
//   of the lines within the limit, and one WARN for each longer line in
//   place of any other message of that line.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "auditor/src/scan/input_embedding.hpp"
#include "core/src/dataset/jsonl.hpp"
#include "fuzz/common.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/source.hpp"

namespace dataset = quorvane_marrowgate_core::dataset;
namespace json = platform::json;
using quorvane_marrowgate::scan::InputEmbedding;

namespace {
qmg_fuzz::Harness* g;

// Hands out its text in pieces of 1 to 13 bytes.
class PieceSource final : public json::ByteSource {
 public:
  explicit PieceSource(std::string_view text) : text_(text) {}
  platform::Result<std::size_t> read(char* buffer, std::size_t size) override {
    std::size_t n = std::min({size, text_.size() - pos_, 1 + (pos_ * 31 + 7) % 13});
    std::memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool same_record(const InputEmbedding& a, const InputEmbedding& b) {
  return a.id == b.id && qmg_fuzz::same_bits(a.embedding, b.embedding);
}

std::string describe(const json::Result<InputEmbedding>& r) { return r ? "record " + r->id : r.error().message(); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g = new qmg_fuzz::Harness("jsonl");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qmg_fuzz::as_text(data, size);

  constexpr std::size_t kShortLimit = 64;
  std::vector<InputEmbedding> expected;
  std::size_t not_utf8 = 0, unparsed = 0;
  // The same counts when lines over kShortLimit are skipped as too long.
  std::vector<bool> within_limit;  // per expected record
  std::size_t short_not_utf8 = 0, short_warns = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    const bool has_lf = end != std::string_view::npos;
    if (!has_lf) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (has_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = has_lf ? end + 1 : end;
    const bool too_long = line.size() > kShortLimit;
    if (too_long) ++short_warns;

    if (!qmg_fuzz::valid_utf8(line)) {
      ++not_utf8;
      if (!too_long) ++short_not_utf8;
      continue;
    }
    auto in_memory = json::from_text<InputEmbedding>(line);
    PieceSource pieces(line);
    auto streamed = json::from_source<InputEmbedding>(pieces);
    QMG_REQUIRE(in_memory.has_value() == streamed.has_value(),
                      "in-memory and streaming readers disagree on success",
                      describe(in_memory) + " | " + describe(streamed));
    if (in_memory) {
      QMG_REQUIRE(same_record(*in_memory, *streamed), "in-memory and streaming readers read different records");
      QMG_REQUIRE(qmg_fuzz::strict_json_text(line), "parsed a line that is not strict JSON");
      expected.push_back(*std::move(in_memory));
      within_limit.push_back(!too_long);
    } else {
      // A stream has pulled the byte it looked at: its column may be one
      // further (a line holds no LF, so the line is 1 in both).
      const json::Error &m = in_memory.error(), &s = streamed.error();
      QMG_REQUIRE(m.kind() == s.kind() && m.text() == s.text() && m.line() == s.line() &&
                      (s.column() == m.column() || s.column() == m.column() + 1),
                  "in-memory and streaming readers fail differently", m.message() + " | " + s.message());
      if (!dataset::is_blank(line)) {
        ++unparsed;
        if (!too_long) ++short_warns;
      }
    }
  }

  g->file.write(text);
  g->log.reset();
  auto stream = dataset::stream_jsonl<InputEmbedding>(g->file.path());
  QMG_REQUIRE(stream.has_value(), "cannot open the input file");
  std::size_t i = 0;
  while (auto record = (*stream)->next()) {
    QMG_REQUIRE(i < expected.size(), "the stream yields more records than the lines hold");
    QMG_REQUIRE(same_record(*record, expected[i]), "the stream yields a different record", record->id);
    ++i;
  }
  QMG_REQUIRE(i == expected.size(), "the stream yields fewer records than the lines hold");
  QMG_REQUIRE(g->log.errors() == not_utf8, "not one ERROR per line that is not UTF-8");
  QMG_REQUIRE(g->log.warns() == unparsed, "not one WARN per line that does not parse");

  g->log.reset();
  dataset::JsonlOptions options;
  options.max_line_bytes = kShortLimit;
  auto limited = dataset::stream_jsonl<InputEmbedding>(g->file.path(), options);
  QMG_REQUIRE(limited.has_value(), "cannot open the input file");
  i = 0;
  while (auto record = (*limited)->next()) {
    while (i < expected.size() && !within_limit[i]) ++i;
    QMG_REQUIRE(i < expected.size(), "the limited stream yields more records than the short lines hold");
    QMG_REQUIRE(same_record(*record, expected[i]), "the limited stream yields a different record", record->id);
    ++i;
  }
  while (i < expected.size() && !within_limit[i]) ++i;
  QMG_REQUIRE(i == expected.size(), "the limited stream yields fewer records than the short lines hold");
  QMG_REQUIRE(g->log.errors() == short_not_utf8, "not one ERROR per short line that is not UTF-8");
  QMG_REQUIRE(g->log.warns() == short_warns, "not one WARN per long line and per short line that does not parse");
  return 0;
}
