#pragma once

// The PATH the daemon's agents are started with: the one the user's login
// shell builds, so that programs installed through shell profiles are found
// even when the daemon was started by a supervisor with a bare PATH.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/environment_lookup.h"
#include "core/base/shared.h"
#include "core/config/binary_probe.h"
#include "core/config/login_shell_probe.h"
#include "core/process/process_runner.h"

namespace drav {

class AgentPathEnvironment {
 public:
  // How long a refresh waits for the login shell; the shell is left running
  // past it, and the next refresh waits on the same run.
  static constexpr std::chrono::seconds kRefreshWait{12};

  // `clock` outlives the environment.
  AgentPathEnvironment(Shared<IProcessRunner> runner, std::shared_ptr<SearchPath> search_path,
                       Shared<const IEnvironmentLookup> environment, const Clock& clock);

  // Runs the login shell once more (or waits on the run still going) and,
  // when it prints a PATH with absolute entries, stores them, each once, in
  // the shared search path: the PATH of the programs started from then on.
  // A shell that cannot run, prints nothing or does not answer within
  // kRefreshWait leaves the path as it is. Loop-only.
  boost::asio::awaitable<void> RefreshAsync(CancelToken cancel = {});

  const std::shared_ptr<SearchPath>& Path() const { return search_path_; }

 private:
  Shared<IProcessRunner> runner_;
  std::shared_ptr<SearchPath> search_path_;
  Shared<const IEnvironmentLookup> environment_;
  const Clock& clock_;
  // The run a refresh gave up waiting for; the next refresh waits on it.
  std::shared_ptr<LoginShellProbe> in_flight_;
};

}  // namespace drav
