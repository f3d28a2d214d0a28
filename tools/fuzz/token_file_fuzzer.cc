// Arbitrary bytes as a token file and as an access token: neither the
// token-file reader nor JwtExpiry ever crashes, a file that reads saves back
// and reads again equal, its expiry of any date is usable, and an access
// token without a payload gets the fixed lifetime.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/async/clock.h"
#include "core/auth/token_rules.h"
#include "core/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drav;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto tokens = ParseStoredTokens(input);
  if (tokens) {
    auto text = json::Write(*tokens);
    // Only a date-time outside the representable range may refuse to write.
    if (text) {
      auto again = ParseStoredTokens(*text);
      if (!again || !(*again == *tokens)) std::abort();
    }
    (void)WorkOSApiBaseRule::ForTokens(*tokens);
  }

  // A clock that stands still, so the fallback is exact.
  struct StillClock final : Clock {
    std::chrono::system_clock::time_point UtcNow() const override {
      return std::chrono::system_clock::time_point(std::chrono::hours(500'000));
    }
    SteadyTime SteadyNow() const override { return SteadyTime(); }
    boost::asio::awaitable<bool> WaitUntil(SteadyTime, CancelToken) const override { co_return false; }
  } clock;
  if (tokens) {
    (void)JwtExpiry(tokens->access_token, clock);
    // Any expiry the file holds, with the margin and a wide window.
    (void)IsExpiredAt(*tokens, clock.UtcNow());
    (void)DecideProactiveRefresh(tokens, clock.UtcNow(), std::chrono::hours(24 * 365));
  }
  const auto expiry = JwtExpiry(input, clock);
  // Without a dot there is no payload, so no "exp".
  if (input.find('.') == std::string_view::npos && expiry != clock.UtcNow() + kUnknownTokenLifetime) std::abort();
  return 0;
}
