#pragma once

// Tells the server the title a vendor's harness gave a session: the title it
// chose itself or the one the user gave it by renaming the session there.
// Posts go to "/hooks/harness-title" and fall back to the older
// "/hooks/set-title" when the server lacks the current route. Every failure
// but the caller's own cancellation is folded into the outcome.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/http/http_handler.h"
#include "core/json/values.h"

namespace drav {

enum class HarnessTitleKind : uint8_t {
  kAuto = 0,    // the harness chose the title itself
  kRename = 1,  // the user renamed the session inside the harness
};

enum class HarnessTitleOutcome : uint8_t {
  kPosted = 0,               // the current route took it
  kPostedToLegacyRoute = 1,  // the current route is missing; the older one took it
  kSessionNotFound = 2,      // 404 "session_not_found": the server does not know the session
  kRouteMissing = 3,         // 404 without that code: no such route
  kRefused = 4,              // 400, 403 or 422 (422 only on the current route)
  kFailed = 5,               // any other status, a transport failure, an exhausted budget
};

// One title to post, as the caller read it. Callers remember a settled post
// and post again only when it changes.
struct HarnessTitlePost {
  std::string title;
  HarnessTitleKind kind = HarnessTitleKind::kAuto;
  std::optional<json::DateTimeOffset> changed_at;  // none when the harness gave no time

  // The change times compare as instants.
  bool operator==(const HarnessTitlePost& other) const;
};

inline constexpr std::chrono::milliseconds kDefaultHarnessTitleBudget{30'000};
inline constexpr size_t kHarnessTitleLimit = 4096;       // UTF-16 code units
inline constexpr size_t kLegacyHarnessTitleLimit = 120;  // UTF-16 code units

struct HarnessTitleClient {
  // Posts to the current route; on kRouteMissing posts the title (cut to
  // 120 units) to the older route within what is left of the budget, or
  // answers kFailed when nothing is left. `base_url` has no trailing "/".
  // Fails only with the caller's cancellation.
  static boost::asio::awaitable<Result<HarnessTitleOutcome>> PostOrFallBackAsync(
      const HttpClient& client, const Clock& clock, std::string base_url, std::string session_id,
      HarnessTitlePost post, CancelToken cancel, std::optional<std::chrono::milliseconds> budget = std::nullopt,
      bool retry_on_status = true);

  // The current route only.
  static boost::asio::awaitable<Result<HarnessTitleOutcome>> PostAsync(
      const HttpClient& client, const Clock& clock, std::string base_url, std::string session_id,
      HarnessTitlePost post, CancelToken cancel, std::optional<std::chrono::milliseconds> budget = std::nullopt,
      bool retry_on_status = true);

  // Whether the server records harness titles, asked with an empty probe:
  // true or false, or none when the probe learned nothing. Fails only with
  // the caller's cancellation.
  static boost::asio::awaitable<Result<std::optional<bool>>> ServerRecordsHarnessTitlesAsync(
      const HttpClient& client, const Clock& clock, std::string base_url, std::chrono::milliseconds budget,
      CancelToken cancel);

  // `text` cut to at most `limit` UTF-16 code units without splitting a
  // surrogate pair; bytes that are not UTF-8 count as U+FFFD.
  static std::string ClampUtf16(std::string_view text, size_t limit);
};

}  // namespace drav
