// The record at the head of the JSON report (and shown in the PDF report):
// when, with which screening model file and on which input the scan ran.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane_marrowgate::output {

// The input file's path as text, under the key of its kind; the scan fills
// exactly one of the two.
struct ScanInputSource {
  std::optional<std::string> jsonl;
  std::optional<std::string> parquet;

  bool operator==(const ScanInputSource&) const = default;
};

struct ScanMetadata {
  // UTC start time, as format_scan_timestamp writes it.
  std::string timestamp;
  // The screening weight file's path as text.
  std::string model;
  ScanInputSource input_source;

  bool operator==(const ScanMetadata&) const = default;
};

// Appends {"timestamp":...,"model":...,"input_source":{...}}; an absent path
// is left out, so with neither the value is {}.
void append_json(std::string& out, const ScanMetadata& metadata);

// The timestamp text of a UTC instant given as whole seconds since the Unix
// epoch and nanoseconds (0..999999999): "2025-06-01 9:05:03.25 +00". The
// year has at least four digits ("-" before a negative one), the hour no
// leading zero, the fraction its nine digits without trailing zeros but at
// least one digit.
std::string format_scan_timestamp(std::int64_t unix_seconds, std::uint32_t nanoseconds);

// format_scan_timestamp of the current time.
std::string current_scan_timestamp();

}  // namespace quorvane_marrowgate::output
