#pragma once

// The daemon's teardown: named steps run one after the other, each guarded,
// so that a failing step is logged and the rest still run.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/logging/log.h"

namespace drav {

struct TeardownStep {
  std::string name;
  std::function<boost::asio::awaitable<void>()> action;
};

// True when every step succeeded.
boost::asio::awaitable<bool> RunTeardownAsync(const Logger& logger, std::vector<TeardownStep> steps);

}  // namespace drav
