#pragma once

// One run of "<program> --version" for the version probes: the child is
// started without a shell in its own process group, both pipes are drained
// under a character cap on their own threads, and every wait is bounded.
// Destroying the run stops the drains and reaps the child, killing it first
// when it is still running.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <stop_token>
#include <string>

#include "core/fs/file_util.h"

namespace drav {

class VersionCommand {
 public:
  // None when the program cannot be started (missing, not executable, ...)
  // or its pipes cannot be drained.
  static std::optional<VersionCommand> Start(const std::string& program, int32_t max_chars);

  VersionCommand(VersionCommand&&) noexcept;
  VersionCommand& operator=(VersionCommand&&) = delete;
  VersionCommand(const VersionCommand&) = delete;
  ~VersionCommand();

  // Waits up to `limit` for the child to exit; true when it has.
  bool WaitForExit(std::chrono::milliseconds limit);
  // Waits up to `limit` for both drains to reach their end; true when both did.
  bool WaitForDrains(std::chrono::milliseconds limit);
  // SIGKILL to the child, its descendants and its process group (which
  // catches descendants orphaned by the child's exit). Safe while the child
  // is unreaped: its pid cannot be reused before then. Failures are ignored.
  void KillTree();
  // Asks both drains to stop.
  void StopDrains() { stop_.request_stop(); }
  // The exit code once WaitForExit answered true (128 + the signal for a
  // child ended by one); none before.
  std::optional<int32_t> ExitCode() const { return exit_code_; }

  // A drain's text when it has finished, else the empty text.
  std::string StdoutOrEmpty() { return ResultOrEmpty(stdout_); }
  std::string StderrOrEmpty() { return ResultOrEmpty(stderr_); }
  static std::string ResultOrEmpty(std::future<std::string>& drain);

 private:
  VersionCommand() = default;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<int32_t> exit_code_;
  std::stop_source stop_;
  std::future<std::string> stdout_;
  std::future<std::string> stderr_;
};

}  // namespace drav
