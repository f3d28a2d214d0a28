#pragma once

// Starting Claude Code in a pseudo-terminal: whether it can start, the
// argument vector of every kind of launch (interactive, pull-request review,
// review-flow reviewer, the person's own arguments), and the files an owned
// worktree gets before the start (its local Claude settings, the project
// link, the person's MCP servers, pre-trust, tool permissions) and loses
// after it (the project link, a review's MCP configuration). Every
// preparation step is best effort: a failure is logged and the launch goes
// on.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/shared.h"
#include "core/harness/claude/claude_paths.h"
#include "core/harness/harness_registry.h"
#include "core/logging/log.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

class DaemonConfig;

// The Claude Code options that select a session.
struct ClaudeSessionArgs {
  static constexpr std::string_view kNames[] = {"--continue",     "--resume",  "--session-id",
                                                "--fork-session", "--from-pr", "--teleport"};

  // True when the arguments (up to a lone "--") select a session; `session_id`
  // is then the id they name when exactly one option does so with a
  // hyphenated GUID, else none.
  static bool SelectsSession(const std::vector<std::string>& arguments, std::optional<std::string>& session_id);
  // The argument after `index` when there is one that is not an option.
  static std::optional<std::string> Next(const std::vector<std::string>& arguments, size_t index);
};

struct ClaudePermissionModeArgs {
  // The permission mode the arguments select: "plan" when an option may be
  // the previous option's value, "manual" for "default", else as given.
  static std::optional<std::string> Selected(const std::vector<std::string>& arguments);
};

// Which vendors the server may choose a permission mode for: only Claude
// Code's launcher passes one on.
struct ClaudePermissionModePolicy {
  // The modes a launch may ask for, in the order a refusal lists them.
  static const std::vector<std::string>& Modes();
  // ["claude"] when a vendor id is "claude" in any letter case, else none.
  static std::vector<std::string> AdvertisedVendors(const std::vector<std::string>& vendors);
  // The refusal of the launch's permission mode, or none when the mode (or
  // its absence) is acceptable. A mode applies only to an interactive
  // Claude Code launch in a checkout the daemon owns: a borrowed launch runs
  // in the requester's own checkout.
  static std::optional<std::string> RejectionReason(const LaunchAgentCommand& command);
};

// The reviewer models Claude Code accepts: a well-formed id of the opus,
// sonnet or haiku family.
class ClaudeReviewerModelResolver final : public IReviewerModelResolver {
 public:
  // The one instance the daemon hands out.
  static const drav::Shared<const ClaudeReviewerModelResolver>& Shared();
  std::string_view VendorId() const override { return "claude"; }
  std::string_view PolicyVersion() const override { return "claude-reviewer-model-v1"; }
  ReviewerModelResolution Resolve(std::string_view requested_model) const override;
  // "opus", "sonnet" or "haiku" for a lower-case id that is a family name
  // or a "claude-" id naming exactly one family as a token.
  static std::optional<std::string> FamilyOf(std::string_view lowered);
};

class ClaudeLauncher final : public IHostedAgentLauncher {
 public:
  static constexpr std::string_view kFlowResultServer = "drav-flow-result";
  static constexpr std::string_view kReviewServer = "drav-review";
  static constexpr std::string_view kBorrowedReviewFlowRefusal =
      "Claude borrowed review flows are not certified; retry with an owned review worktree.";

  ClaudeLauncher(const DaemonConfig& config, std::shared_ptr<const HarnessRegistry> harnesses, Logger logger)
      : config_(config), harnesses_(std::move(harnesses)), logger_(std::move(logger)) {}

  // The configured program, passed through the registry's launch command,
  // resolves to an executable (on PATH, or the desktop app's copy).
  bool IsAvailable() const override;
  // Claude Code's paths for a launch: the account's directory's layout, or
  // the registry's for a launch without an account.
  std::optional<ClaudePaths> PathsFor(const std::shared_ptr<const ResolvedAccount>& account) const;
  // Refuses a review flow in a borrowed checkout; readies an owned worktree.
  Result<void> Prepare(const RuntimeStartContext& context) override;
  Result<LauncherArgs> BuildArgs(const RuntimeStartContext& context) override;
  Result<LauncherArgs> BuildPassthrough(const RuntimeStartContext& context,
                                        const std::vector<std::string>& arguments) override;
  // Removes the project link of an owned worktree and the launch's MCP
  // configuration file.
  void Cleanup(const LauncherCleanup& agent) override;
  // Claude Code would run the tool's hooks in the launch directory.
  bool HooksWired(const RuntimeStartContext& context) const override;
  bool DisablesApprovalPrompts(const RuntimeStartContext&) const override { return false; }

  // The inline --mcp-config text of a review-flow reviewer.
  std::string ReviewFlowMcpConfig(const RuntimeStartContext& context) const;
  // "mcp__<id>__<tool>" for the unattended-safe tools of each server id
  // (duplicates dropped, tools sorted), joined with ",".
  static std::string AllowedTools(const std::vector<std::string>& server_ids);

  // The preparation steps, each on its own.
  static void SymlinkClaudeProjectDir(const std::string& repo, const std::string& wt, const ClaudePaths& paths);
  static Result<void> RemoveClaudeProjectSymlink(const std::string& wt, const ClaudePaths& paths);
  static std::string NormalizeClaudeProjectKey(const std::string& path);
  static Result<void> WriteMcpConfig(const std::string& repo, const std::string& wt, const ClaudePaths& paths,
                                     const std::string& cli_command);
  // Holds the process-wide lock and the configuration-file lock of
  // .claude.json (under `lock_directory`) for the whole step.
  static Result<void> TrustWorktreeInClaudeConfig(const std::string& wt, const ClaudePaths& paths,
                                                  const std::string& lock_directory);
  static Result<void> MergeToolPermissions(const std::string& wt, const std::vector<std::string>& tools);
  static std::vector<std::string> ReadMcpJsonServerNames(const std::string& wt);
  // Writes the file through a "<name>.tmp-<pid>-<32 hex>" temporary, keeping
  // an existing file's mode (0600 for a new one).
  static Result<void> WriteJsonAtomic(const std::string& path, const json::JsonObject& root);

 private:
  std::vector<std::string> AllowlistedServers(const RuntimeStartContext& context) const;

  const DaemonConfig& config_;
  std::shared_ptr<const HarnessRegistry> harnesses_;
  Logger logger_;
};

}  // namespace drav
