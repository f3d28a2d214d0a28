#pragma once

// What a Muse launch asks of `muse serve`: the session settings of its
// "session/start" or "session/resume", the tools an unattended reviewer
// runs without asking, the command line and the child's start request.
// Every refusal of a launch context is made here, before any process.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/contracts/acp_records.h"
#include "core/json/values.h"
#include "core/process/process_spawn.h"
#include "daemon/runtimes/runtime_start_context.h"

namespace drav {

class Clock;
class DaemonConfig;

struct MuseLaunchPlan {
  bool is_reviewer = false;
  std::string permission_profile;
  std::string approval_mode;
  std::optional<json::JsonElement> mcp_servers;
  // Canonical (hyphenated, lower-case) when the launch resumes a session.
  std::optional<std::string> resume_session_id;
  std::set<std::string> admitted_tools;
  // The resumed id, else a fresh one.
  std::string minted_session_id;
  bool operator==(const MuseLaunchPlan&) const = default;
};

struct MuseLaunchPlanner {
  // For a reviewer, `context` is replaced by a copy that carries a fresh
  // launch identity.
  static Result<MuseLaunchPlan> BuildPlan(RuntimeStartContext& context, const DaemonConfig& config, const Clock& clock);
  // One member per server, named with '-' as '_'; each server's env ends
  // with DRAV_CONFIG_DIR when `config_dir` is given.
  static json::JsonElement RenderMcpServers(const std::vector<AcpMcpServerSpec>& servers,
                                            const std::optional<std::string>& config_dir);
  // The configuration root when it is not the one under the daemon's home.
  static std::optional<std::string> NonDefaultConfigDir(const DaemonConfig& config);
  // The hosted child: the configured program, MuseLaunchArgs, the worktree,
  // the daemon's environment with the launch's markers.
  static SpawnRequest BuildSpawnRequest(const DaemonConfig& config, const RuntimeStartContext& context, bool reviewer);
};

struct MuseLaunchArgs {
  // The context's model unless blank or "default", else the daemon's.
  static std::optional<std::string> ResolveModel(const DaemonConfig& config, const RuntimeStartContext& context);
  static std::vector<std::string> For(const DaemonConfig& config, const RuntimeStartContext& context, bool reviewer);
};

}  // namespace drav
