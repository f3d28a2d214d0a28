#pragma once

// The calls refused in each session, as declared to the server's policy
// judge so that it can take the person's refusals into account, with
// whether that list can be trusted to be complete. Whatever cannot be
// recorded exactly (an overlong text, a missing id, a full window) makes
// the session's declarations incomplete instead of failing. Nothing is
// persisted: after a restart every session is incomplete until its owner
// relays it again. Loop-only.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/contracts/policy_records.h"
#include "core/policy/canonical_action.h"

namespace drav {

class PermissionRefusalLedger {
 public:
  // Refusals kept per session (the newest), and tool use ids remembered
  // for the repeat check.
  static constexpr size_t kMaxEntries = 32;
  // Limits in UTF-16 units.
  static constexpr size_t kMaxToolUseIdUnits = 128;
  static constexpr size_t kMaxToolUnits = 256;
  static constexpr size_t kMaxTargetUnits = 1024;

  // One refused call. Codex's app-server passes its approval id and its
  // turn id as the prompt id; the other callers pass neither.
  void Record(const std::string& session_id, const std::optional<std::string>& tool_use_id,
              const std::optional<std::string>& approval_id, const std::optional<std::string>& tool_name,
              const std::optional<CanonicalAction>& action, const std::optional<std::string>& prompt_id);
  // Newest first; complete only for a session relayed since start with
  // nothing lost. An unknown session gets an empty incomplete declaration
  // and is not created.
  PolicyJudgeRefusalsV1 Declare(const std::string& session_id) const;
  void MarkIncomplete(const std::string& session_id);
  void MarkBridgedSinceStart(const std::string& session_id);
  // Every declaration of every session is incomplete from now on.
  void MarkAllIncomplete() { all_incomplete_ = true; }

 private:
  struct Session {
    std::vector<PolicyJudgeDeclaredRefusalV1> entries;  // oldest first
    std::set<std::string> seen_tool_use_ids;
    bool bridged_since_start = false;
    bool incomplete = false;
  };

  std::map<std::string, Session> sessions_;
  bool all_incomplete_ = false;
};

}  // namespace drav
