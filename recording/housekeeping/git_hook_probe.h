#pragma once

// Whether the tool's git post-commit hook runs in a session's repository:
// only then can the session's commits be read from its commit file. The
// hook is git's configuration-defined hook "drav" for post-commit, whose
// command is "hook.drav.command"; the daemon never installs or edits it, it
// only asks git ("hook list post-commit", then the key). A git without
// configuration-defined hooks, a missing git, a time-out or any failure
// reads as "not covered". Nothing is thrown or logged.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/config/config_root.h"
#include "core/recording/session_commits.h"
#include "core/recording/session_ids.h"
#include "recording/housekeeping/command_runner.h"

namespace drav {

// Whether a session is claimed by this daemon, so that its commits are its
// to read.
class ISessionClaims {
 public:
  virtual ~ISessionClaims() = default;
  virtual bool Claimed(const SessionId& session) const = 0;
};

class GitHookProbe {
 public:
  static constexpr std::chrono::seconds kGitLimit{3};
  static constexpr std::string_view kHookName = "drav";

  // `cli` is the tool's program as the daemon knows it (a path beside the
  // daemon, or its bare name); `cfg` the hook's configuration file.
  static boost::asio::awaitable<CommitObservation> ObservationAsync(
      const ConfigRoot& config_root, std::string session_id, std::optional<std::string> agent_id,
      std::optional<std::string> cwd, const ISessionClaims& claims, std::string cli,
      std::string cfg, CommandRunner& runner);
  // False for a session id that does not parse or is not claimed (git is
  // not asked); with no cwd git runs in the daemon's own directory.
  static boost::asio::awaitable<bool> CoversAsync(std::string session_id, std::optional<std::string> cwd,
                                                  const ISessionClaims& claims,
                                                  std::string cli, std::string cfg, CommandRunner& runner);
  static boost::asio::awaitable<bool> RunsInAsync(std::string cwd, std::string cli, std::string cfg,
                                                  CommandRunner& runner);

  // Some line of the listing, trimmed, is exactly "drav".
  static bool ListedIn(std::optional<std::string_view> output);
  // The command is CommandFor(cli, cfg) or the bare InvocationFor(cli),
  // byte for byte.
  static bool Runs(std::optional<std::string_view> command, std::string_view cli, std::string_view cfg);

  // home/.config/drav/git-hook.gitconfig
  static std::string FileIn(std::string_view home);
  // In single quotes for a POSIX shell, each "'" written "'\''".
  static std::string Quoted(std::string_view text);
  static std::string PathArgument(std::string_view path) { return Quoted(path); }
  static std::string InvocationFor(std::string_view cli);
  // "[ -f '<cli>' ]" for an absolute path, else "command -v '<cli>' >/dev/null".
  static std::string GuardFor(std::string_view cli);
  // Runs the tool when it exists; when it is gone, succeeds quietly and
  // removes the hook file that still names this very invocation.
  static std::string CommandFor(std::string_view cli, std::string_view cfg);
};

}  // namespace drav
