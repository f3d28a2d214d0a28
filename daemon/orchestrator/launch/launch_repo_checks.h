#pragma once

// The two directory policies a launch passes: the daemon's repository
// allow-list and the capture scope of the user's profile. A capture-scope
// refusal is sent to the server by the check itself, also for a private
// launch: the server must learn why an unattended agent never started.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config_root.h"
#include "core/config/profile.h"
#include "core/config/profile_resolution.h"
#include "core/logging/log.h"
#include "daemon/hub/command_lane.h"
#include "daemon/orchestrator/launch_checks.h"
#include "daemon/worktrees/borrow_authorizer.h"

namespace drav {

class DaemonConfig;

class IOrchestratorHub;

// The capture scope of the user's profile, as a launch checks it.
class ICaptureScope {
 public:
  virtual ~ICaptureScope() = default;
  // The capture profile as the configuration holds it now.
  virtual CaptureProfile Read() const = 0;
  // Whether the directory is outside the profile's scope.
  virtual bool IsOutOfScope(std::string_view directory, const Profile& profile) const = 0;
};

// The daemon's profile in config.json under its configuration root, read
// afresh at every launch.
class ProfileCaptureScope final : public ICaptureScope {
 public:
  // `server_url`: whose recorded version decides whether local repository
  // keys are offered.
  ProfileCaptureScope(ConfigRoot config_root, const ProfileContext& profile, std::string home, std::string server_url)
      : config_root_(std::move(config_root)),
        profile_(profile),
        home_(std::move(home)),
        server_url_(std::move(server_url)) {}
  CaptureProfile Read() const override;
  bool IsOutOfScope(std::string_view directory, const Profile& profile) const override;

 private:
  ConfigRoot config_root_;
  const ProfileContext& profile_;
  std::string home_;
  std::string server_url_;
};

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

  // The configured allow-list (asked for every launch but an in-place
  // resume).
  const DaemonConfig& allow_list;
  // What lends a directory: an in-place resume's, a borrowed checkout's.
  const BorrowAuthorizer& borrow;
  // The profile's capture scope.
  const ICaptureScope& capture_scope;

  // An in-place resume borrows the directory instead: the borrow must be
  // allowed and its canonical directory must be the path exactly, so a link
  // put in afterwards cannot move the agent elsewhere.
  bool RepoAllowed(std::string_view path, bool in_place) const;
  // Why the canonical directory is no place for a launch (launch_location.h)
  // under the daemon's home; none when it may be one.
  std::optional<LaunchLocationRefusal> LocationRefusal(std::string_view canonical, bool own_worktree) const;

  // None when the path is in scope; otherwise the refusal has been logged
  // and sent, and the outcome is a semantic rejection.
  boost::asio::awaitable<std::optional<CommandOutcome>> RefuseOutOfCaptureScopeAsync(std::string agent_id,
                                                                                     std::string path,
                                                                                     IOrchestratorHub* hub,
                                                                                     Logger logger) const;
};

}  // namespace drav
