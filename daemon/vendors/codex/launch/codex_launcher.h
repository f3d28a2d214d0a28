#pragma once

// Starting Codex: whether it can start, the preparation of its launch
// directory (an owned worktree's .codex files, its MCP neutralising and
// pre-trust, and the check that the tool's hooks are installed), the
// argument vector of the interactive program for every kind of launch, and
// the arguments of an app-server launch.
//
// The hook-trust bypass is passed only when every hook Codex would run is
// exactly the one this tool installs, and a .codex/hooks.json that the
// checked-out branch tracks is never trusted: a cloned repository must not
// get its own hooks run unasked.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/harness/codex/codex_hook_trust.h"
#include "core/harness/codex/codex_paths.h"
#include "core/harness/harness_registry.h"
#include "core/logging/log.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/vendors/codex/launch/codex_reviewer_mcp_isolation.h"

namespace drav {

class DaemonConfig;
class GitRunner;

// Whether the checked-out branch tracks a file.
class ITrackedFiles {
 public:
  virtual ~ITrackedFiles() = default;
  // Blocks: never on the event loop. A failure to ask counts as tracked.
  virtual bool IsTracked(const std::string& checkout, const std::string& relative_path) const = 0;
};

// Asks git ("ls-files --error-unmatch") through the daemon's git runner.
class GitTrackedFiles final : public ITrackedFiles {
 public:
  explicit GitTrackedFiles(GitRunner& git) : git_(git) {}
  bool IsTracked(const std::string& checkout, const std::string& relative_path) const override;

 private:
  GitRunner& git_;
};

class CodexLauncher final : public IHostedAgentLauncher {
 public:
  static constexpr std::string_view kPostureRefusal =
      "codex_posture_not_overridable: a launch posture reached a borrowed, review-flow or PR-review launch";
  static constexpr std::string_view kReviewServer = "drav-review";

  CodexLauncher(const DaemonConfig& config, std::shared_ptr<const HarnessRegistry> harnesses,
                Shared<const ICodexMcpInventory> inventory, Shared<const ITrackedFiles> tracked, Logger logger);

  // The hook events the tool's hooks must cover, in order.
  static const std::vector<std::string>& HookEvents();

  // The Codex program, passed through the registry's launch command.
  std::string Program() const;
  // Our own command line, whose exact hook command counts as ours.
  std::optional<std::string> OwnCli() const;
  bool IsAvailable() const override;
  // Codex's files for a launch: the account's home's layout, or the
  // registry's for a launch without an account.
  CodexPaths PathsFor(const std::shared_ptr<const ResolvedAccount>& account) const;
  // Readies an owned worktree (each step logged and passed over on failure),
  // then refuses the launch when the tool's hooks are not installed.
  Result<void> Prepare(const RuntimeStartContext& context) override;
  Result<LauncherArgs> BuildArgs(const RuntimeStartContext& context) override;
  Result<LauncherArgs> BuildPassthrough(const RuntimeStartContext& context,
                                        const std::vector<std::string>& arguments) override;
  // "--disable", "apps", then a review-flow participant's isolation in
  // app-server form.
  Result<std::vector<std::string>> BuildAppServerLaunchArgs(const RuntimeStartContext& context) const;
  void Cleanup(const LauncherCleanup&) override {}
  // Prepare refuses every launch without the hooks.
  bool HooksWired(const RuntimeStartContext&) const override { return true; }
  bool DisablesApprovalPrompts(const RuntimeStartContext& context) const override;

  // Not empty and not "default" in any letter case.
  static bool IsConcreteModel(const std::optional<std::string>& model);
  // The hooks file wires our hooks for the three events; any failure to read
  // or parse it gives false.
  static bool HooksInstalledIn(const std::string& path);
  // The reasoning-effort override, or none: "max" is "xhigh", "auto" and
  // anything but 1 to 16 lower-case ASCII letters add nothing.
  static std::optional<std::string> EffortOverride(const std::optional<std::string>& effort);
  // "resume <id>": a GUID in its hyphenated lower-case form, anything else
  // unchanged.
  static std::string ResumeId(const std::string& id);

 private:
  // The worktree's .codex/hooks.json, when the branch does not track it.
  std::optional<std::string> UntrackedWorktreeHooks(const RuntimeStartContext& context) const;
  // Every hook in effect is exactly ours.
  bool MayBypassHookTrust(const RuntimeStartContext& context) const;
  std::string WorktreePath(const RuntimeStartContext& context) const;
  void AddModelArg(std::vector<std::string>& args, const RuntimeStartContext& context) const;
  std::optional<std::string> ApprovalsReviewerOption(const RuntimeStartContext& context) const;
  Result<void> AppendIsolation(std::vector<std::string>& args, const RuntimeStartContext& context,
                               bool app_server) const;
  LauncherArgs BuildReviewArgs(const RuntimeStartContext& context) const;

  const DaemonConfig& config_;
  std::shared_ptr<const HarnessRegistry> harnesses_;
  Shared<const ICodexMcpInventory> inventory_;
  Shared<const ITrackedFiles> tracked_;
  Logger logger_;
};

}  // namespace drav
