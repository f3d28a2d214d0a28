// An answer to account/rateLimits/read from a Codex app-server child: it
// never crashes, an observation is never empty, every window it keeps has a
// valid length and writes as JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "core/contracts/accounts_snapshot.h"
#include "core/harness/codex/codex_rate_limits.h"
#include "core/json/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  drav::Result<drav::json::JsonElement> root = drav::json::ParseElement(text);
  if (!root) return 0;
  const std::optional<drav::ReadingObservation> observed =
      drav::CodexRateLimits::FromRateLimitsRead(*root, drav::json::DateTimeOffset{});
  if (!observed) return 0;
  if (observed->windows.empty() && !observed->plan && !observed->credits && observed->limits.empty() &&
      !observed->limit_reached_reported) {
    std::abort();
  }
  for (const drav::UsageWindowDto& window : observed->windows) {
    if (window.window_minutes < 1) std::abort();
    if (!drav::json::Write(window)) std::abort();
  }
  return 0;
}
