#pragma once

// The two directory policies a launch passes: the daemon's repository
// allow-list and the capture scope of the user's profile. A capture-scope
// refusal is sent to the server by the check itself, also for a private
// launch: the server must learn why an unattended agent never started.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/profile.h"
#include "core/logging/log.h"
#include "daemon/hub/command_lane.h"
#include "daemon/orchestrator/launch_checks.h"
#include "daemon/worktrees/borrow_authorizer.h"

namespace drav {

class IOrchestratorHub;

struct LaunchRepoChecks {
  static constexpr LogMessage kLogCaptureScopeUnreadable{
      12203, LogLevel::kWarning, "LogLaunchCaptureScopeUnreadable",
      "Refusing unattended agent {AgentId}: the profile's capture scope could not be read"};
  static constexpr LogMessage kLogOutOfCaptureScope{
      12204, LogLevel::kWarning, "LogLaunchOutOfCaptureScope",
      "Refusing unattended agent {AgentId}: {Origin} is outside the profile's capture scope"};

  static constexpr std::string_view kUnreadableScopeRefusal =
      "out_of_capture_scope: the profile's capture scope could not be read, so the launch is not reported";
  static constexpr std::string_view kOutOfScopeRefusal =
      "out_of_capture_scope: this checkout is outside the profile's capture scope";

  // The allow-list answer (also for the directory of an in-place resume).
  std::function<bool(std::string_view path)> is_repo_allowed;
  const BorrowAuthorizer* borrow = nullptr;
  // The capture profile as the configuration holds it now (read off the
  // loop by the caller's choice); empty: no scope is configured anywhere.
  std::function<CaptureProfile()> read_capture_profile;
  // Whether the directory is outside the profile's scope.
  std::function<bool(std::string_view directory, const Profile& profile)> is_out_of_scope;

  // An in-place resume borrows the directory instead: the borrow must be
  // allowed and its canonical directory must be the path exactly, so a link
  // put in afterwards cannot move the agent elsewhere.
  bool RepoAllowed(std::string_view path, bool in_place) const;

  // None when the path is in scope; otherwise the refusal has been logged
  // and sent, and the outcome is a semantic rejection.
  boost::asio::awaitable<std::optional<CommandOutcome>> RefuseOutOfCaptureScopeAsync(std::string agent_id,
                                                                                     std::string path,
                                                                                     IOrchestratorHub* hub,
                                                                                     Logger logger) const;
};

}  // namespace drav
