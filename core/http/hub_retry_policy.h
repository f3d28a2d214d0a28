#pragma once

// The reconnect policy of the hub connections: a ladder of delays walked one
// step per failed reconnect, then repeated at its last step, unless a stop
// predicate ends the reconnecting.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/http/http_message.h"

namespace drav {

// What a reconnect policy is asked with, after a loss and after every failed
// attempt.
struct RetryContext {
  // Reconnect attempts already made since the loss (0 right after it).
  int64_t previous_retry_count = 0;
  // Time since reconnecting began.
  std::chrono::milliseconds elapsed{0};
  // Why the connection was lost, or why the last attempt failed; none when
  // the server closed the connection without an error.
  std::optional<Error> retry_reason;
  // Ladder steps already walked by earlier reconnects whose connections
  // were lost before they stayed up for the connection's stable period; a
  // ladder goes on from previous_retry_count + earlier_steps.
  int64_t earlier_steps = 0;
};

// A ladder of reconnect delays: its first step, then the steps after it,
// so a ladder always has a step.
struct RetryLadder {
  std::chrono::milliseconds first;
  std::vector<std::chrono::milliseconds> then;
};

class HubRetryPolicy {
 public:
  using StopPredicate = std::function<bool(const Error&)>;

  // The one reconnect ladder of the hub connections.
  static constexpr std::array<std::chrono::milliseconds, 5> kDefaultLadder = {
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10),
      std::chrono::seconds(30)};
  static std::vector<std::chrono::milliseconds> DefaultLadder();  // kDefaultLadder

  // The default ladder unless `ladder` is given.
  explicit HubRetryPolicy(StopPredicate stop = {}, std::optional<RetryLadder> ladder = std::nullopt);

  // None: stop reconnecting.
  std::optional<std::chrono::milliseconds> NextRetryDelay(const RetryContext& context) const;
  std::chrono::milliseconds Delay(int64_t previous_retry_count) const;

 private:
  StopPredicate stop_;
  std::vector<std::chrono::milliseconds> ladder_;
};

}  // namespace drav
