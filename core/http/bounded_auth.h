#pragma once

// Gets an authenticated client within a time limit, so that a caller on a
// time-critical path never waits on a slow credential resolution.

#include <chrono>
#include <functional>
#include <optional>

#include "core/http/brindaval_server.h"
#include "core/async/clock.h"

namespace drav::BoundedAuth {

using AttemptFunction = std::function<boost::asio::awaitable<Result<AuthAttempt>>()>;

// The attempt's outcome when it finishes within `limit` (its failure passes
// through), else none after running `on_timeout`; the late attempt runs on
// and its client is released when it ends. A limit of zero or less answers
// none without starting the attempt.
boost::asio::awaitable<std::optional<Result<AuthAttempt>>> CreateClientWithinAsync(
    AttemptFunction attempt, std::chrono::milliseconds limit, const Clock& clock,
    std::function<void()> on_timeout = {});

}  // namespace drav::BoundedAuth
