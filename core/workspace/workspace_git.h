#pragma once

// The bounded git runner of workspace tracking: every call runs `git -c
// core.quotePath=false <args>` through the one GitRunner as a contained run
// (no optional locks, fsmonitor and auto-maintenance off), within the time
// given and with standard output capped; git's own failures are results,
// never errors.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/git/git_runner.h"

namespace drav {

struct WorkspaceGitResult {
  // -1 when git did not start or timed out; 0 when the output was cut.
  int32_t exit_code = 0;
  std::string stdout_text;
  // The whole standard error, or why git did not start.
  std::string stderr_text;
  // Standard output reached the cap and git was killed.
  bool cut = false;
  bool timed_out = false;

  // A cut run is Ok.
  bool Ok() const { return exit_code == 0 && !timed_out; }
  bool operator==(const WorkspaceGitResult&) const = default;
};

class WorkspaceGit {
 public:
  static constexpr size_t kOutputCap = 8'388'608;

  // `git` outlives this object; its clock measures the time-outs.
  explicit WorkspaceGit(GitRunner& git, size_t output_cap = kOutputCap) : git_(git), output_cap_(output_cap) {}

  // A time-out of zero or less starts nothing and answers timed out.
  boost::asio::awaitable<WorkspaceGitResult> RunAsync(std::string root, std::chrono::nanoseconds timeout,
                                                      std::vector<std::string> args) const;

  const Clock& clock() const { return git_.clock(); }

 private:
  GitRunner& git_;
  size_t output_cap_;
};

}  // namespace drav
