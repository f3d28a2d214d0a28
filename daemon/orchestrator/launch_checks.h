#pragma once

// The small side-effect-free checks a launch passes before it runs: the
// scratch-workspace rule, the unattended and model-selection policies, the
// reviewer certification, the capture scope, the account choice, the
// symbolic-link re-check of an allowed directory and the start title; and two
// helpers of launch preparation, the agent's checkout and the directory
// overlay. Each check answers a value; the caller reports a refusal with
// LaunchFailed. Refusal texts are exact: they reach the server.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/accounts/account_resolution.h"
#include "core/base/error.h"
#include "core/config/config_root.h"
#include "core/config/profile.h"
#include "core/config/profile_resolution.h"
#include "core/contracts/launch_command_records.h"
#include "core/contracts/vendor_facts.h"
#include "core/control/local_frame.h"
#include "core/fs/file_system_overlay.h"
#include "core/harness/title_generation.h"
#include "core/logging/log.h"

namespace drav {

// The refusal of a scratch-workspace launch, or none (also for any launch
// without a scratch workspace).
std::optional<std::string> ScratchLaunchRejection(const LaunchAgentCommand& command);

struct UnattendedLaunchPolicy {
  static std::optional<std::string> RejectionReason(std::string_view vendor, bool vendor_supports_unattended,
                                                    bool review_flow);
};

enum class ModelSelectionOutcome : int32_t { kProceed = 0, kLaunchWithDefault = 1, kRefuse = 2 };

struct ModelSelectionLaunchPolicy {
  // Logged by the pipeline when it launches with the vendor's default.
  static constexpr LogMessage kLogLaunchingWithDefault{
      1956438030, LogLevel::kWarning, "ModelSelectionLaunchingWithDefault",
      "Vendor '{Vendor}' cannot apply a requested model; launching with its default and reporting no model "
      "instead of '{RequestedModel}', so the dashboard and analytics are not told a model is live that isn't."};

  static ModelSelectionOutcome Evaluate(const std::optional<std::string>& requested_model,
                                        bool vendor_supports_model_selection, bool pins_explicit_reviewer_model);
  static std::string RejectionReason(std::string_view vendor, std::string_view requested_model);
};

struct CertificationVerdict {
  std::string detail;  // empty when accepted
  bool accepted = false;
  bool transient = false;  // a retry of the flow may succeed
  bool operator==(const CertificationVerdict&) const = default;
};

// The unattended launcher policy this daemon implements, the one a reviewer
// certification must require whatever vendor it is for: any other is
// refused. It is the daemon's, not a vendor's: the policies the vendors
// advertise are their rows' (its text is the first of them, from the time
// only one vendor's reviewers were certified).
inline constexpr std::string_view kImplementedLauncherPolicy = "claude-unattended-v1";

// Whether an installed CLI version lies in the server's allowed ranges
// (given by the vendor probing, which sits above this folder).
using CliVersionAllowedFn = std::function<bool(std::string_view installed, std::string_view ranges)>;

// The rules in order; the first that matches decides.
CertificationVerdict EvaluateReviewerCertification(std::string_view vendor,
                                                   const std::optional<std::string>& installed_cli_version,
                                                   const std::optional<std::string>& current_connection_id,
                                                   const ReviewerCertificationRequirement& requirement,
                                                   const CliVersionAllowedFn& cli_version_allowed);
// "reviewer_certification_transient: <detail>." or
// "reviewer_certification_changed: <detail>.".
std::string CertificationRefusal(const CertificationVerdict& verdict);

struct AgentCaptureScope {
  // The profile exists and one of its four scope lists is non-empty.
  static bool Configured(const Profile* profile);
  // `recorded_server_version`: the version last recorded for the daemon's
  // server, which decides whether local repository keys are offered.
  static bool IsOutOfScope(std::string_view directory, const Profile* profile, std::string_view home,
                           const ConfigRoot& config_root, std::optional<std::string_view> recorded_server_version);
};

struct CaptureProfile {
  std::optional<Profile> profile;
  bool readable = false;
  bool operator==(const CaptureProfile&) const = default;
};

// The active profile as config.json holds it now: the daemon's profile by
// name in the fresh document, else the daemon's effective profile. A present
// but unreadable or invalid file gives no profile, not readable. Reads a
// file: run it off the event loop.
CaptureProfile CurrentCaptureProfile(const ConfigRoot& config_root, const ProfileContext& context);

// The account registry's side of the choice (the accounts subsystem).
class IAccountChooser {
 public:
  virtual ~IAccountChooser() = default;
  // The daemon configuration's directory for the vendor's harness, or none.
  virtual std::optional<std::string> ConfigDirectoryFor(std::string_view vendor) const = 0;
  virtual AccountResolutionOutcome Resolve(std::string_view vendor, const std::optional<std::string>& account_id,
                                           const std::string& config_directory) const = 0;
  virtual AccountResolutionOutcome ResolveForResume(std::string_view vendor,
                                                    const std::optional<std::string>& recorded_account_directory,
                                                    const std::optional<std::string>& recorded_account_id,
                                                    const std::string& config_directory) const = 0;
};

// The account recorded by a resume entry.
struct ResumeAccount {
  std::optional<std::string> account_directory;
  std::optional<std::string> account_id;
};

// A vendor the chooser has no configuration directory for has no accounts.
AccountResolutionOutcome ResolveAccount(const IAccountChooser& chooser, std::string_view vendor,
                                        const std::optional<std::string>& account_id,
                                        const std::optional<ResumeAccount>& resume);

// False when the path no longer canonicalises to itself: a symbolic link was
// put in after it was allowed, or it cannot be resolved.
bool StillResolvesToItself(std::string_view path);

// A hand-off successor's start title: "Hand-off of " and its source's title
// shortened, or, without one, the first 8 characters of the source's session id.
std::optional<AgentStartTitle> HandoffStartTitle(const HandoffSourceContext& source);
// The title a launch starts with: the command's own, else its prompt's, else
// a hand-off's; none when there is nothing to make one from. A resumed
// agent's prompt is the nudge that brings it back, never its title.
std::optional<AgentStartTitle> StartTitleOf(const LaunchAgentCommand& command, bool resumed = false);

struct AgentCheckout {
  std::string repository;  // root of the main repository
  std::string worktree;    // where the agent works
  std::optional<std::string> borrowed_from;
  bool operator==(const AgentCheckout&) const = default;

  // From the agent's worktree facts: its source repository, snapshot root
  // and path; `has_borrowed_source` when it works in a borrowed snapshot.
  static AgentCheckout Resolve(std::string_view source_repo, const std::optional<std::string>& snapshot_root,
                               std::string_view path, WorkLocation work, bool has_borrowed_source);
};


}  // namespace drav
