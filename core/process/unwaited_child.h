#pragma once

// Programs the daemon starts and does not wait on for an answer: its own
// successor (detached: the init process collects it) and background tools
// whose exit is collected only so that they leave no zombie.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/process/process_spawn.h"

namespace drav {

// Starts `request` and answers the child's pid; what the child writes is not
// read.
Result<pid_t> StartUnwaitedChild(const SpawnRequest& request);

// Completes once `pid`, a child started here without `detached`, has exited,
// and reaps it. Loop-only.
boost::asio::awaitable<void> CollectChildExitAsync(pid_t pid);

}  // namespace drav
