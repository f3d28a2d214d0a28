#pragma once

// The reconnect policy of the hub connections: a ladder of delays walked one
// step per failed reconnect, then repeated at its last step, unless a stop
// predicate ends the reconnecting.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/http/http_message.h"

namespace drav {

struct RetryContext {
  long long previous_retry_count = 0;
  std::chrono::milliseconds elapsed{0};
  std::optional<Error> failure;
};

class HubRetryPolicy {
 public:
  using StopPredicate = std::function<bool(const Error&)>;

  static std::vector<std::chrono::milliseconds> DefaultLadder();  // 1, 2, 5, 10, 30 s

  // An empty ladder throws std::invalid_argument with "A ladder needs at least
  // one step." and the argument name "ladder".
  explicit HubRetryPolicy(StopPredicate stop = {},
                          std::optional<std::vector<std::chrono::milliseconds>> ladder = std::nullopt);

  // None: stop reconnecting.
  std::optional<std::chrono::milliseconds> NextRetryDelay(const RetryContext& context) const;
  std::chrono::milliseconds Delay(long long previous_retry_count) const;

 private:
  StopPredicate stop_;
  std::vector<std::chrono::milliseconds> ladder_;
};

}  // namespace drav
