/*
 * Writes the report's metadata record as JSON and formats a UTC instant as the scan's timestamp
 * text. The formatter splits the instant into whole days and seconds of the day, turns the days
 * into a calendar date with civil_from_days, then prints date, unpadded hour and trimmed
 * nanoseconds.
 */
#include "auditor/src/output/metadata.hpp"

#include <ctime>

#include <fmt/format.h>

#include "auditor/src/util.hpp"

namespace quorvane_marrowgate::output {

void append_json(std::string& out, const ScanMetadata& metadata) {
  out.append("{\"timestamp\":");
  util::append_json_string(out, metadata.timestamp);
  out.append(",\"model\":");
  util::append_json_string(out, metadata.model);
  out.append(",\"input_source\":{");
  // Records whether a key is already written, so parquet gets a comma only after jsonl: with both
  // set the object is {"jsonl":"a","parquet":"b"}.
  bool first = true;
  if (metadata.input_source.jsonl.has_value()) {
    out.append("\"jsonl\":");
    util::append_json_string(out, *metadata.input_source.jsonl);
    first = false;
  }
  if (metadata.input_source.parquet.has_value()) {
    if (!first) out.push_back(',');
    out.append("\"parquet\":");
    util::append_json_string(out, *metadata.input_source.parquet);
  }
  out.append("}}");
}

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01.
CivilDate civil_from_days(std::int64_t z) {
  // Day 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1, month 1 and year 369 +
  // 1600 + 1 = 1970.
  z += 719468;
  // Integer division truncates toward zero, so a negative count is lowered first to round the era
  // down.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // Months count from March here: mp 0..9 are March to December, 10 and 11 are January and
  // February, which the return puts in the following year.
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

std::string format_scan_timestamp(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t secs = unix_seconds % 86400;
  // The remainder of a negative count is negative: -1 gives day -1 at 86399 seconds, that is
  // 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  // Nine digits, then trailing zeros dropped: 250000000 ends as "25", 0 as "0".
  std::string fraction = fmt::format("{:09}", nanoseconds % 1000000000u);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // Year -1 reads "-0001"; years past four digits print whole.
  const std::string year =
      date.year < 0 ? fmt::format("-{:04}", -date.year) : fmt::format("{:04}", date.year);
  return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} +00", year, date.month, date.day, secs / 3600,
                     (secs / 60) % 60, secs % 60, fraction);
}

std::string current_scan_timestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return format_scan_timestamp(static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec));
}

}  // namespace quorvane_marrowgate::output
