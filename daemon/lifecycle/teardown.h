#pragma once

// The daemon's teardown: named steps run one after the other, each guarded,
// so that a failing step is logged and the rest still run.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/logging/log.h"

namespace drav {

class ServiceCollection;

struct TeardownStep {
  std::string name;
  std::function<boost::asio::awaitable<void>()> action;
};

// True when every step succeeded.
boost::asio::awaitable<bool> RunTeardownAsync(const Logger& logger, std::vector<TeardownStep> steps);

// "spawner-retire": disposes the pseudo-terminal spawner thread `services`
// hold, when they hold one (none, or no services, is no failure).
TeardownStep SpawnerRetireStep(std::shared_ptr<const ServiceCollection> services);

}  // namespace drav
