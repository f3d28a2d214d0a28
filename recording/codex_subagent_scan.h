#pragma once

// The subagents a recorded Codex session spawned: each new subagent rollout
// beside the parent's is reported to the server as a synthetic
// subagent-start hook, and a finished subagent as a subagent-stop hook. The
// scan keeps nothing itself: what it did persists in the caller's
// collections, handed to every scan of the same session, one scan at a time.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "recording/subagent_scan_context.h"

namespace drav {

// What the scans of one session remember across drains.
struct CodexSubagentScanSets {
  // Rollout paths already reported as started.
  std::set<std::string> registered;
  // Rollouts known to be no subagent of this session.
  std::set<std::string> skipped;
  // Each rollout's last-write time at the previous scan.
  std::map<std::string, std::filesystem::file_time_type> modified;
  // Keys of the child sources the host was asked for.
  std::set<std::string> started_children;
};

class CodexSubagentScan {
 public:
  // The delay after which the housekeeping tries a failed stop post again.
  static constexpr std::chrono::seconds kStopRetryDelay{60};
  static constexpr std::chrono::seconds kStopLimit{5};

  // One scan after a drain of a main Codex session. A start post that is
  // not accepted leaves the rollout unregistered, so the next scan tries
  // again; a changed registered rollout asks the host again for its child
  // recorder, with no post and no log line. Cancellation ends it quietly
  // before the next rollout. A failure (the discovery's listing, a start
  // post that got no answer) ends it as an error; the sets keep what was
  // done before.
  static boost::asio::awaitable<Result<void>> ScanCodexSubagents(const SubagentScanContext& context,
                                                                 std::string session_id, std::string transcript_path,
                                                                 CodexSubagentScanSets& sets, CancelToken cancel);

  // True on a success status; a post that got no answer is an error.
  static boost::asio::awaitable<Result<bool>> PostCodexSubagentStartAsync(
      const SubagentScanContext& context, std::string session_id, std::string child_id, std::string agent_type,
      std::string child_rollout_path, std::optional<std::string> spawn_call_id, CancelToken cancel);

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
