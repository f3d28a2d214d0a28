#pragma once

// The PATH the daemon's agents are started with: the one the user's login
// shell builds, so that programs installed through shell profiles are found
// even when the daemon was started by a supervisor with a bare PATH.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/config/binary_probe.h"
#include "core/config/login_shell_probe.h"
#include "core/async/cancellation.h"
#include "core/process/process_runner.h"

namespace drav {

class AgentPathEnvironment {
 public:
  AgentPathEnvironment(std::shared_ptr<IProcessRunner> runner, std::shared_ptr<SearchPath> search_path,
                       LoginShellProbe::EnvironmentLookup environment);

  // Runs the login shell once more and, when it prints a PATH, stores it in
  // the shared search path and makes it the PATH of the programs started
  // from then on. A shell that cannot run leaves the path as it is.
  boost::asio::awaitable<void> RefreshAsync(CancelToken cancel = {});

  const std::shared_ptr<SearchPath>& Path() const { return search_path_; }

 private:
  std::shared_ptr<IProcessRunner> runner_;
  std::shared_ptr<SearchPath> search_path_;
  LoginShellProbe::EnvironmentLookup environment_;
};

}  // namespace drav
