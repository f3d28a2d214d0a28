#pragma once

// The steering registry's tables, shared by its parts on the daemon's loop:
// the live attachments, what registration with the server still owes, the
// inputs handed over to plug-ins and the reports made of them, and what is
// remembered of attachments that ended (tombstones, replacements, stopped
// sessions). The operations here keep the tables consistent with each other
// and bounded; none waits, none talks to the server. Every table is changed
// on the loop, never across an await.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/async/clock.h"
#include "core/base/shared.h"
#include "daemon/steering/claude/attached_report_hub.h"
#include "daemon/steering/claude/mod_attached_agent_runtime.h"
#include "daemon/steering/claude/mod_attachment_records.h"
#include "daemon/steering/mod_report_queue.h"

namespace drav {

// The answer to a poll: an input handed over, or why the attachment is gone.
struct SteeringNextReply {
  std::optional<std::string> dispatch_id;
  std::optional<std::string> text;
  std::optional<std::string> gone;
  std::optional<bool> retry;
  bool operator==(const SteeringNextReply&) const = default;
  static constexpr auto kJson =
      json::Record("SteeringNextReply", json::Member("dispatchId", &SteeringNextReply::dispatch_id).OmitWhenNull(),
                   json::Member("text", &SteeringNextReply::text).OmitWhenNull(),
                   json::Member("gone", &SteeringNextReply::gone).OmitWhenNull(),
                   json::Member("retry", &SteeringNextReply::retry).OmitWhenNull());
};

struct ModAttachmentState {
  static constexpr size_t kMaxTombstones = 256;
  static constexpr size_t kMaxReplaced = 256;
  static constexpr size_t kMaxStopped = 64;
  static constexpr size_t kMaxReported = 1024;

  struct Tombstone {
    std::string reason;
    bool retry = false;
    std::string process_key;
  };
  using Runtime = std::shared_ptr<ModAttachedAgentRuntime>;

  // Whether the attachment of `process_key` carries on the one it replaces.
  bool CarriesOnBack(const std::string& process_key, const std::optional<std::string>& replaces_agent_id) const;
  // Why an attachment may not be made again here, or none.
  std::optional<std::string> Barred(const std::string& agent_id, const std::string& canonical_session,
                                    const std::string& process_key,
                                    const std::optional<std::string>& replaces_agent_id) const;
  // The server's refusal as the plug-in is told it, and whether to retry.
  std::pair<std::string, bool> RefusalOf(const std::optional<std::string>& server_reason, const std::string& agent_id,
                                         const std::string& process_key,
                                         const std::optional<std::string>& replaces_agent_id) const;
  // Drops the live attachment and leaves its tombstone.
  void Forget(const std::string& agent_id, const std::string& reason, bool retry);
  // The same, the server still to be told.
  void EndHere(const std::string& agent_id, const std::string& reason);
  void SetTombstone(const std::string& agent_id, std::string reason, bool retry, std::string process_key);
  void PruneReplaced();
  void PruneCarriedFrom();
  // Forgets the hand-overs and replacements of a process that detached.
  void ForgetProcess(const std::string& process_key, const ModReportQueue& queue);
  void NoteReported(const std::string& dispatch_id);
  SteeringNextReply GoneReply(const std::string& agent_id, const std::string& process_key) const;
  // By admission time, then agent id.
  std::vector<ModAttachmentRecord> Live() const;

  ModAttachmentFile Snapshot(const ModReportQueue& queue) const;
  // Everything but the report queue; the attachments only when `accepting`
  // (their runtimes talk to `hub`), each owing its registration.
  void Restore(const ModAttachmentFile& file, bool accepting, const Shared<IAttachedAgentHub>& hub, const Clock& clock);
  void Clear();

  std::map<std::string, Runtime> runtimes;
  std::set<std::string> unregistered;  // registration owed
  std::set<std::string> pending_unregistrations;
  std::map<std::string, std::shared_ptr<int>> running_reports;
  std::map<std::string, ModHandover> handed_over;  // by dispatch id text
  std::set<std::string> handover_writes;
  std::map<std::string, std::string> replaced;
  std::map<std::string, std::string> carried_from;
  std::deque<ModStoppedPair> stopped;
  std::set<std::string> reported;
  std::deque<std::string> reported_order;
  std::map<std::string, Tombstone> tombstones;
  std::deque<std::string> tombstone_order;
};

}  // namespace drav
