#pragma once

// The exact command line, environment and working directory of an ACP
// vendor's child, and the MCP servers the daemon hands the agent in
// session/new. A reviewer that runs unattended (a review flow) is confined:
// its result channel and allowed servers carry names a repository cannot
// predict, Gemini's command line must have its one canonical shape, and
// Copilot receives its servers through a private file, never as argument
// text (any local user can read another process's arguments).
//
// Every refusal here happens before anything is spawned and is an
// "invalid_operation" error whose message the launch reports as it is.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/config/binary_probe.h"
#include "core/contracts/acp_records.h"
#include "daemon/acp/acp_vendor_descriptors.h"
#include "daemon/acp/borrowed_review.h"
#include "daemon/acp/launch_identity.h"
#include "daemon/runtimes/reviewer_homes.h"
#include "daemon/runtimes/runtime_start_context.h"

namespace drav {

// What the daemon's configuration says about one ACP vendor's launches. The
// configuration lives above this folder; the composition copies these
// values out of it when it builds the vendor's factory.
struct AcpLaunchSettings {
  // The configured program (the vendor's path setting), as configured.
  std::string program;
  // The vendor's configured model, used when a launch picks none.
  std::optional<std::string> model_override;
  // The person's opt-in to this vendor's unattended reviewers.
  bool reviewer_consent = true;
  // The deadline of its unattended reviewer's launch, for a vendor whose
  // reviewer launch has one (its descriptor's launch hint says so).
  int32_t reviewer_launch_timeout_seconds = 120;
  bool debug_frames = false;
  bool acp_reconnect = true;
  std::optional<std::string> daemon_epoch;
  // The daemon's state directory, owner-only: reviewer homes, the affirmed
  // reviewer versions and Copilot's reviewer MCP files live in it.
  std::string reviewer_state_directory;
  // The daemon user's home.
  std::string home;
};

// What the reviewer gates of one vendor are decided from.
struct AcpReviewerGateInputs {
  bool consented = false;
  std::optional<std::string> installed_version;
  std::optional<std::string> affirmed_version;
  bool operator==(const AcpReviewerGateInputs&) const = default;
};

// Where a launch runs and what its child's environment starts from.
class IAcpLaunchSite {
 public:
  virtual ~IAcpLaunchSite() = default;
  // The launch's working directory (its worktree, else its repository), or
  // none.
  virtual std::optional<std::string> WorktreePath(const RuntimeStartContext& context) const = 0;
  // The environment the child's starts from (the daemon's own).
  virtual EnvironmentMap BaseEnvironment() const = 0;
};

// The vendor's program on the daemon's program lookup, and its version.
class IAcpProgramLookup {
 public:
  virtual ~IAcpProgramLookup() = default;
  virtual std::optional<std::string> Resolve(std::string_view program) const = 0;
  // The same lookup, passing over every candidate `skip` rejects.
  virtual std::optional<std::string> Resolve(std::string_view program, const BinaryProbe::Skip& skip) const = 0;
  // The installed version of the program, or none when it cannot be read.
  // Blocking: asked off the event loop.
  virtual std::optional<std::string> InstalledVersion(std::string_view program) const = 0;
};

// The gates of the vendors whose unattended reviewers need the person's
// consent and an affirmed version ("kiro", "opencode", "grok", "gemini").
class IAcpReviewerGates {
 public:
  virtual ~IAcpReviewerGates() = default;
  // The reviewer version the person last affirmed for the vendor, or none.
  virtual std::optional<std::string> AffirmedVersion(std::string_view vendor) const = 0;
  // The refusal text of the vendor's reviewer, or none when it may launch.
  virtual std::optional<std::string> Refusal(std::string_view vendor, const AcpReviewerGateInputs& inputs) const = 0;
};

// The launch variables of a vendor whose descriptor has its own, reviewer or
// not (an OpenCode reviewer's confinement among them).
class IAcpVendorEnvironment {
 public:
  virtual ~IAcpVendorEnvironment() = default;
  // Sets the vendor's variables in `environment`, or refuses the launch.
  virtual Result<void> Apply(EnvironmentMap& environment, const AcpVendorEnvironmentInputs& inputs) const = 0;
};

// The parts of a launch that the rest of the daemon owns; every member is
// required.
struct AcpLaunchParts {
  Shared<const IAcpLaunchSite> site;
  Shared<const IAcpProgramLookup> programs;
  Shared<const IAcpReviewerGates> reviewer_gates;
  Shared<const IAcpVendorEnvironment> vendor_environment;
};

// This process's environment, by name, as a hosted agent inherits it: less
// the variables that would point the agent's git at another repository.
EnvironmentMap DaemonProcessEnvironment();

// The child, as it will be started: no shell, each argument passed as it is.
struct AcpProcessStartInfo {
  std::string program;
  std::vector<std::string> args;
  std::string working_directory;
  EnvironmentMap environment;
  // The reviewer's isolated directory (Kiro home, OpenCode configuration),
  // or Copilot's reviewer MCP file: removed when the launch fails.
  std::optional<std::string> reviewer_directory;
  std::optional<std::string> copilot_mcp_config_path;
  // The comma-joined wire names a reviewer whose command line names its
  // servers admits (Gemini's).
  std::optional<std::string> gemini_allowlist;

  // "NAME=value" entries, the child's whole environment.
  std::vector<std::string> EnvironmentEntries() const;
};

// The launch's reviewer gate, decided once per launch.
using AcpReviewerGate = std::function<Result<void>(const RuntimeStartContext&)>;

class AcpChildCommandLine {
 public:
  // The start of one child. `context` must carry the launch identity the
  // launch uses (the factory gives each launch a fresh one); without one a
  // fresh identity is made here. `gate` refuses a reviewer its vendor's gate
  // says no to.
  static Result<AcpProcessStartInfo> BuildProcessStartInfo(const AcpVendorDescriptor& descriptor,
                                                           const AcpLaunchSettings& settings,
                                                           const RuntimeStartContext& context,
                                                           const ResolvedBorrowedReviewPolicy& policy,
                                                           const AcpLaunchParts& parts, const AcpReviewerGate& gate);

  // A review flow in a borrowed snapshot needs an independent snapshot.
  static Result<void> ValidateBorrowedArtifact(const RuntimeStartContext& context,
                                               const ResolvedBorrowedReviewPolicy& policy);
  // None for a launch that is not a review flow; otherwise the review
  // flow's servers, or the refusal.
  static Result<std::optional<std::vector<AcpMcpServerSpec>>> ValidateAndBuildReviewFlowMcp(
      const RuntimeStartContext& context, const AcpVendorDescriptor& descriptor,
      const ResolvedBorrowedReviewPolicy& policy);
  // The servers of an interactive session: the tool's own first when the
  // vendor injects them and the launch is not private, then the launch's.
  static std::vector<AcpMcpServerSpec> InteractiveMcpServers(const AcpVendorDescriptor& descriptor,
                                                             const RuntimeStartContext& context,
                                                             std::vector<AcpMcpServerSpec> launch_servers);
  // {"mcpServers":{"<name>":{"type":"stdio","command":..,"args":[..],"env":{..}}}}
  // compact, strings escaped conservatively.
  static std::string BuildCopilotAdditionalMcpConfig(const std::vector<AcpMcpServerSpec>& servers);
  // The tools a Copilot reviewer may call, server by server.
  static std::vector<std::string> CopilotAvailableToolIds(const std::vector<AcpMcpServerSpec>& servers);

  // Gemini's command line (daemon/acp/gemini/), as its descriptor checks it.
  static Result<std::vector<std::string>> ExpectedGeminiArgv(bool is_review_flow, const LaunchIdentity& identity,
                                                             const std::optional<std::string>& allowlist);
  static Result<void> AssertGeminiArgvIsCanonical(const std::vector<std::string>& built, bool is_review_flow,
                                                  const LaunchIdentity& identity,
                                                  const std::optional<std::string>& allowlist);

  // The model the launch picked: non-empty and not "default" (any case).
  static bool LaunchPickedTheModel(const RuntimeStartContext& context);
  // The model a fallback note must name: the dropped pick, else the picked
  // model, else none.
  static std::optional<std::string> ModelOwedAnExplanation(const RuntimeStartContext& context);
  static std::optional<std::string> ResolveRequestedModel(const AcpLaunchSettings& settings,
                                                          const RuntimeStartContext& context);

  // Where a Copilot reviewer's MCP configuration is written: the owner-only
  // directory its descriptor names in the state directory, the file named by
  // the launch's private allowlist suffix; none without a state directory or
  // for a vendor that writes none.
  static std::optional<std::string> CopilotMcpConfigPath(const AcpVendorDescriptor& descriptor,
                                                         const AcpLaunchSettings& settings,
                                                         const LaunchIdentity& identity);
  // The isolated home of the vendor's reviewer, as its descriptor names
  // it; none for a vendor whose reviewer runs in the person's home.
  static const ReviewerHome* ReviewerHomeOf(std::string_view vendor);
  // The epoch a reviewer home is named with: the daemon's, "unpinned" when
  // none.
  static std::string ReviewerHomeEpoch(const AcpLaunchSettings& settings);
};

class AcpReviewFlowMcp {
 public:
  // The result channel, the allowlisted servers, then (borrowed snapshot
  // only) the review-context server.
  static Result<std::vector<AcpMcpServerSpec>> Build(const RuntimeStartContext& context,
                                                     const std::vector<std::string>& allowlist);
  static std::string WireName(const RuntimeStartContext& context, std::string_view name);
};

class AcpInteractiveDravMcp {
 public:
  // One server per entry of the tool's servers for `harness`; every server
  // gets DRAV_URL when the context has a server URL.
  static std::vector<AcpMcpServerSpec> Build(const RuntimeStartContext& context, std::string_view harness);
};

}  // namespace drav
