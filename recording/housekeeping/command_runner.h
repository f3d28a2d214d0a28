#pragma once

// How the recorder's side work asks git, gh and glab short questions: one
// program, an argument vector (never a text split at spaces, never a shell),
// a working directory and a time limit after which the child's whole tree is
// killed. The answer is standard output trimmed of white space when the
// program exited 0 (an empty output is "", not none), none for everything
// else; nothing is thrown or logged.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/base/text_pattern.h"

namespace drav {

class GitRunner;
class IProcessRunner;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // `cwd` empty: the daemon's own working directory. A limit that is not
  // positive gives none without starting anything. Calls may overlap; each
  // owns its child.
  virtual boost::asio::awaitable<std::optional<std::string>> RunAsync(std::string cmd, std::vector<std::string> args,
                                                                      std::string cwd,
                                                                      std::chrono::milliseconds timeout) = 0;
};

// The daemon's runner: git through the one hardened git start (its
// repository-selecting variables removed, no prompts, no fsmonitor), gh and
// glab (any other program) through the process runner with the environment
// inherited. Standard input is /dev/null; standard error is read and
// dropped, so a chatty child never blocks.
class ChildCommandRunner final : public CommandRunner {
 public:
  // Output over this much is no answer rather than a cut one.
  static constexpr size_t kMaxOutputBytes = 4 * 1024 * 1024;

  // All three outlive the runner; the time limits run on `clock`.
  ChildCommandRunner(IProcessRunner& processes, GitRunner& git, const Clock& clock);

  boost::asio::awaitable<std::optional<std::string>> RunAsync(std::string cmd, std::vector<std::string> args,
                                                              std::string cwd,
                                                              std::chrono::milliseconds timeout) override;

 private:
  IProcessRunner& processes_;
  GitRunner& git_;
  const Clock& clock_;
};

// `^(?!-)[^\s"'\\]+\z`: one or more characters, not beginning with "-", none
// of them white space, a quote or a backslash. Every value from outside (a
// host, an owner, a branch, a remote name) must pass it before it becomes an
// argument; a value that fails gives no answer instead.
const TextPattern& PlainRegex();
bool IsPlain(std::optional<std::string_view> value);

}  // namespace drav
