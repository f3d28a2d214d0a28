#pragma once

// Starting Claude Code in a pseudo-terminal: whether it can start, and the
// argument vectors of an interactive launch and of a start with the person's
// own arguments. Review launches are not offered by this launcher yet: their
// MCP configuration and hook files are not written here, so `Prepare` refuses
// them before anything starts.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/harness/harness_registry.h"
#include "daemon/runtimes/hosted_agent_runtime.h"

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

class ClaudeLauncher final : public IHostedAgentLauncher {
 public:
  ClaudeLauncher(const DaemonConfig& config, std::shared_ptr<const HarnessRegistry> harnesses)
      : config_(config), harnesses_(std::move(harnesses)) {}

  // The configured program, passed through the registry's launch command,
  // resolves to an executable (on PATH, or the desktop app's copy).
  bool IsAvailable() const override;
  // Refuses review launches ("launch_refused"); writes nothing otherwise.
  Result<void> Prepare(const LauncherContext& context) override;
  LauncherArgs BuildArgs(const LauncherContext& context) override;
  LauncherArgs BuildPassthrough(const LauncherContext& context, const std::vector<std::string>& arguments) override;
  void Cleanup(const AgentInstance&) override {}
  // The tool's hooks are not installed by this launcher.
  bool HooksWired(const LauncherContext&) const override { return false; }
  bool DisablesApprovalPrompts(const LauncherContext&) const override { return false; }

 private:
  const DaemonConfig& config_;
  std::shared_ptr<const HarnessRegistry> harnesses_;
};

}  // namespace drav
