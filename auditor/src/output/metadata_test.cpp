/*
 * Checks the timestamp text against fixed instants and the metadata JSON for each combination of
 * input paths. The instants cover the epoch, negative seconds, a leap day, the years 1 and -1, the
 * last second of 9999 and the first of 10000, and fractions that trim to one digit or keep all
 * nine.
 */
#include "auditor/src/output/metadata.hpp"

#include <gtest/gtest.h>

namespace quorvane_marrowgate::output {
namespace {

TEST(ScanTimestampTest, TextForm) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
  };
  // 500 nanoseconds becomes "000000500" and is trimmed to "0000005"; 999999999 keeps all nine
  // digits.
  const std::vector<Case> cases = {
      {1748768703, 250000000, "2025-06-01 9:05:03.25 +00"},
      {1797206400, 0, "2026-12-14 0:00:00.0 +00"},
      {1797206400 + 13 * 3600 + 7 * 60 + 9, 500, "2026-12-14 13:07:09.0000005 +00"},
      {1797206400 + 23 * 3600 + 59 * 60 + 59, 999999999, "2026-12-14 23:59:59.999999999 +00"},
      {0, 1, "1970-01-01 0:00:00.000000001 +00"},
      {951782400, 40000000, "2000-02-29 0:00:00.04 +00"},
      {-1, 0, "1969-12-31 23:59:59.0 +00"},
      {-62135596800, 0, "0001-01-01 0:00:00.0 +00"},
      {-62198755200, 0, "-0001-01-01 0:00:00.0 +00"},
      {253402300799, 0, "9999-12-31 23:59:59.0 +00"},
      {253402300800, 0, "10000-01-01 0:00:00.0 +00"},
  };
  // Streaming the seconds names the failing case.
  for (const Case& c : cases) EXPECT_EQ(format_scan_timestamp(c.seconds, c.nanos), c.text) << c.seconds;
}

TEST(ScanTimestampTest, CurrentTimeHasTheForm) {
  // The clock's value is unknown, so only the shape is checked: the separator after a four-digit
  // year, a fraction point and the UTC suffix.
  const std::string now = current_scan_timestamp();
  EXPECT_TRUE(now.ends_with(" +00")) << now;
  EXPECT_EQ(now[4], '-');
  EXPECT_NE(now.find('.'), std::string::npos);
}

TEST(ScanMetadataTest, JsonForms) {
  struct Case {
    ScanInputSource source;
    const char* json;
  };
  // Each case fixes which input keys appear; with neither path the input source is an empty
  // object.
  const std::vector<Case> cases = {
      {{"./embeddings.jsonl", std::nullopt},
       R"({"timestamp":"2025-06-01 9:05:03.25 +00","model":"svm/model.bin","input_source":{"jsonl":"./embeddings.jsonl"}})"},
      {{std::nullopt, "x.parquet"},
       R"({"timestamp":"2025-06-01 9:05:03.25 +00","model":"svm/model.bin","input_source":{"parquet":"x.parquet"}})"},
      {{std::nullopt, std::nullopt},
       R"({"timestamp":"2025-06-01 9:05:03.25 +00","model":"svm/model.bin","input_source":{}})"},
      {{"a", "b"},
       R"({"timestamp":"2025-06-01 9:05:03.25 +00","model":"svm/model.bin","input_source":{"jsonl":"a","parquet":"b"}})"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json(out, ScanMetadata{"2025-06-01 9:05:03.25 +00", "svm/model.bin", c.source});
    EXPECT_EQ(out, c.json);
  }
}

}  // namespace
}  // namespace quorvane_marrowgate::output
