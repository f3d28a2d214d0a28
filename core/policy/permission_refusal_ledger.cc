/*
 * Keeps a bounded list of refused calls per session and declares it, newest first, with a flag for
 * completeness. Record does not report problems to its caller: it marks the session incomplete and
 * keeps what it can. That mark is never cleared, so a session that lost something once stays
 * incomplete.
 */
#include "core/policy/permission_refusal_ledger.h"

#include "core/base/unicode_space.h"
#include "core/base/utf16_length.h"
#include "core/policy/policy_judge.h"

namespace drav {
namespace {

constexpr const char* kLedgerSource = "bridge";

// `text` cut to `max_units`; true when it was cut.
bool CutToUnits(std::string& text, size_t max_units) {
  if (Utf16Length(text) <= max_units) return false;
  text = std::string(Utf16Prefix(text, max_units));
  return true;
}

}  // namespace

void PermissionRefusalLedger::Record(const std::string& session_id, const std::optional<std::string>& tool_use_id,
                                     const std::optional<std::string>& approval_id,
                                     const std::optional<std::string>& tool_name,
                                     const std::optional<CanonicalAction>& action,
                                     const std::optional<std::string>& prompt_id) {
  // Creates the session if needed, so even a call that cannot be listed leaves its mark.
  Session& session = sessions_[session_id];
  const size_t id_units = tool_use_id ? Utf16Length(*tool_use_id) : 0;
  if (!tool_use_id || id_units < 1 || id_units > kMaxToolUseIdUnits || !action) {
    session.incomplete = true;
    return;
  }
  // Without an approval id a repeated tool use id means the same call was
  // refused twice, or two calls share an id: either way the list is unsure.
  if ((!approval_id || approval_id->empty()) && session.seen_tool_use_ids.size() < kMaxEntries &&
      !session.seen_tool_use_ids.insert(*tool_use_id).second) {
    // The call is still listed below. Once 32 ids are held the check is skipped and loses nothing:
    // each of them came with an entry, so this call's entry is at least the 33rd and marks the
    // session incomplete anyway.
    session.incomplete = true;
  }
  std::string tool = "unknown";
  if (tool_name && !IsBlankText(*tool_name)) {
    tool = *tool_name;
  } else {
    session.incomplete = true;
  }
  std::string target = PolicyJudgeTarget::Of(*action);
  // A cut text is still declared; only the claim of completeness is lost.
  if (CutToUnits(tool, kMaxToolUnits)) session.incomplete = true;
  if (CutToUnits(target, kMaxTargetUnits)) session.incomplete = true;
  session.entries.push_back(PolicyJudgeDeclaredRefusalV1{*tool_use_id, std::move(tool), std::move(target), prompt_id});
  // One entry is added per call, so dropping the oldest one restores the limit.
  if (session.entries.size() > kMaxEntries) {
    session.entries.erase(session.entries.begin());
    session.incomplete = true;
  }
}

PolicyJudgeRefusalsV1 PermissionRefusalLedger::Declare(const std::string& session_id) const {
  PolicyJudgeRefusalsV1 declaration{.complete = false, .source = kLedgerSource, .entries = {}};
  auto found = sessions_.find(session_id);
  // Looks up with find, since operator[] would create the session.
  if (found == sessions_.end()) return declaration;
  const Session& session = found->second;
  // A relayed session without refusals is declared complete and empty: nothing was refused.
  // Entries are handed out even when the list is incomplete.
  declaration.complete = session.bridged_since_start && !session.incomplete && !all_incomplete_;
  declaration.entries.assign(session.entries.rbegin(), session.entries.rend());
  return declaration;
}

void PermissionRefusalLedger::MarkIncomplete(const std::string& session_id) { sessions_[session_id].incomplete = true; }

void PermissionRefusalLedger::MarkBridgedSinceStart(const std::string& session_id) {
  sessions_[session_id].bridged_since_start = true;
}

}  // namespace drav
