#include "auditor/src/util.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "auditor/src/scan/metrics.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/utf8.hpp"

namespace quorvane_marrowgate::util {

void invariant_failure(std::string_view message) {
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

scan::metrics::ScanMetrics unwrap_final_metrics(std::shared_ptr<scan::metrics::MetricsCell> shared) {
  if (!shared || shared.use_count() != 1) invariant_failure("Arc unwrap failed");
  if (shared->poisoned()) invariant_failure("Mutex was poisoned even though no concurrent access should exist");
  return std::move(*shared).into_inner();
}

std::string to_string_lossy(std::string_view bytes) { return platform::text::utf8::to_lossy(bytes); }

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  platform::json::append_escaped(out, text);
  out.push_back('"');
}

}  // namespace quorvane_marrowgate::util
