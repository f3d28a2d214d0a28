#pragma once

// The subagents a recorded Codex session spawned: each subagent rollout
// beside the parent's is one subagent, reported to the server as a
// synthetic subagent-start hook (with the parent's spawn call of it) and
// recorded as a "codex" child; a finished subagent is reported as a
// subagent-stop hook by its own recording.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/harness/codex/codex_subagent_discovery.h"
#include "recording/subagent_scan_context.h"
#include "recording/subagent_scan_loop.h"

namespace drav {

class CodexSubagentLister final : public ISubagentLister {
 public:
  // `context` outlives the lister.
  CodexSubagentLister(const SubagentScanContext& context, std::string session_id)
      : context_(context), session_id_(std::move(session_id)) {}

  // Every subagent rollout of the parent, by path, each marked written when
  // its last-write time changed since the previous scan. Rollouts found to
  // be no subagent of this session are not read again. A listing failure is
  // an error.
  boost::asio::awaitable<Result<std::vector<FoundSubagent>>> ListAsync(SubagentScanInput input,
                                                                       CancelToken cancel) override;
  // The parent's spawn calls are read once per scan, for the first start.
  boost::asio::awaitable<Result<bool>> PostStartAsync(const FoundSubagent& subagent, CancelToken cancel) override;
  std::optional<std::string> ChildVendor() const override { return "codex"; }
  void Done(const FoundSubagent& subagent, bool started, RecorderLog& log) override;

 private:
  const SubagentScanContext& context_;
  std::string session_id_;
  std::string parent_path_;
  // Rollouts known to be no subagent of this session.
  std::set<std::string> skipped_;
  // Each rollout's last-write time at the previous scan.
  std::map<std::string, std::filesystem::file_time_type> modified_;
  // The agent path of each rollout listed.
  std::map<std::string, std::optional<std::string>> agent_paths_;
  std::optional<CodexSubagentDiscovery::SpawnCallMap> spawn_calls_;
};

class CodexSubagentScan {
 public:
  // The delay after which the housekeeping tries a failed stop post again.
  static constexpr std::chrono::seconds kStopRetryDelay{60};
  static constexpr std::chrono::seconds kStopLimit{5};

  // Within kStopLimit; true on a success status. Anything else logs why and
  // that it is retried in kStopRetryDelay, and gives false.
  static boost::asio::awaitable<bool> PostCodexSubagentStopAsync(const SubagentScanContext& context,
                                                                 std::string session_id, std::string agent_id,
                                                                 std::string agent_type, std::string rollout_path,
                                                                 CancelToken cancel);

  // From the rollout's session header.
  static std::string ResolveCodexChildAgentType(const std::string& rollout_path);
};

}  // namespace drav
