#include "daemon/steering/mod_attachment_state.h"

#include <algorithm>

#include "core/recording/session_ids.h"

namespace drav {

bool ModAttachmentState::CarriesOnBack(const std::string& process_key,
                                       const std::optional<std::string>& replaces_agent_id) const {
  if (!replaces_agent_id) return false;
  auto found = runtimes.find(*replaces_agent_id);
  return found != runtimes.end() && found->second->Attachment().process_key == process_key;
}

std::optional<std::string> ModAttachmentState::Barred(const std::string& agent_id, const std::string& canonical_session,
                                                      const std::string& process_key,
                                                      const std::optional<std::string>& replaces_agent_id) const {
  for (const ModStoppedPair& pair : stopped) {
    if (pair.session_id == canonical_session && pair.process_key == process_key) return "stopped";
  }
  auto replacement = replaced.find(agent_id);
  if (replacement != replaced.end() && replacement->second == process_key &&
      !CarriesOnBack(process_key, replaces_agent_id)) {
    return "replaced";
  }
  return std::nullopt;
}

std::pair<std::string, bool> ModAttachmentState::RefusalOf(const std::optional<std::string>& server_reason,
                                                           const std::string& agent_id, const std::string& process_key,
                                                           const std::optional<std::string>& replaces_agent_id) const {
  if (!server_reason) return {"refused", false};
  if (*server_reason == "session_attached") {
    const bool superseded = replaced.contains(agent_id) && !CarriesOnBack(process_key, replaces_agent_id);
    return {*server_reason, !superseded};
  }
  if (*server_reason == "session_not_owned" || *server_reason == "connection_vanished" ||
      *server_reason == "not_a_daemon") {
    return {*server_reason, true};
  }
  return {*server_reason, false};
}

void ModAttachmentState::SetTombstone(const std::string& agent_id, std::string reason, bool retry,
                                      std::string process_key) {
  if (!tombstones.contains(agent_id)) tombstone_order.push_back(agent_id);
  tombstones[agent_id] = Tombstone{std::move(reason), retry, std::move(process_key)};
  while (tombstones.size() > kMaxTombstones) {
    tombstones.erase(tombstone_order.front());
    tombstone_order.pop_front();
  }
}

void ModAttachmentState::Forget(const std::string& agent_id, const std::string& reason, bool retry) {
  auto found = runtimes.find(agent_id);
  if (found == runtimes.end()) return;
  Runtime runtime = found->second;
  runtimes.erase(found);
  unregistered.erase(agent_id);
  running_reports.erase(agent_id);
  runtime->DropHeld();
  SetTombstone(agent_id, reason, retry, runtime->Attachment().process_key);
}

void ModAttachmentState::EndHere(const std::string& agent_id, const std::string& reason) {
  Forget(agent_id, reason, false);
  pending_unregistrations.insert(agent_id);
}

void ModAttachmentState::PruneReplaced() {
  std::set<std::string> live_keys;
  for (const auto& [id, runtime] : runtimes) live_keys.insert(runtime->Attachment().process_key);
  std::erase_if(replaced, [&](const auto& entry) { return !live_keys.contains(entry.second); });
  PruneCarriedFrom();
}

void ModAttachmentState::PruneCarriedFrom() {
  std::erase_if(carried_from,
                [&](const auto& entry) { return !runtimes.contains(entry.first) && !replaced.contains(entry.first); });
}

void ModAttachmentState::ForgetProcess(const std::string& process_key, const ModReportQueue& queue) {
  std::erase_if(handed_over, [&](const auto& entry) {
    return entry.second.process_key == process_key && !queue.Holds(*json::Guid::Parse(entry.first));
  });
  std::erase_if(replaced, [&](const auto& entry) { return entry.second == process_key; });
  PruneCarriedFrom();
}

void ModAttachmentState::NoteReported(const std::string& dispatch_id) {
  if (!reported.insert(dispatch_id).second) return;
  reported_order.push_back(dispatch_id);
  size_t looked = 0;
  const size_t entries = reported_order.size();
  while (reported.size() > kMaxReported && looked < entries) {
    std::string oldest = std::move(reported_order.front());
    reported_order.pop_front();
    ++looked;
    if (handed_over.contains(oldest)) {
      reported_order.push_back(std::move(oldest));
    } else {
      reported.erase(oldest);
    }
  }
}

SteeringNextReply ModAttachmentState::GoneReply(const std::string& agent_id, const std::string& process_key) const {
  auto tombstone = tombstones.find(agent_id);
  if (tombstone != tombstones.end() && tombstone->second.process_key == process_key) {
    return {.gone = tombstone->second.reason, .retry = tombstone->second.retry};
  }
  return {.gone = "lost", .retry = true};
}

std::vector<ModAttachmentRecord> ModAttachmentState::Live() const {
  std::vector<ModAttachmentRecord> live;
  for (const auto& [id, runtime] : runtimes) live.push_back(runtime->Attachment());
  std::sort(live.begin(), live.end(), [](const ModAttachmentRecord& a, const ModAttachmentRecord& b) {
    if (a.attached_at.utc_ticks != b.attached_at.utc_ticks) return a.attached_at.utc_ticks < b.attached_at.utc_ticks;
    return a.agent_id < b.agent_id;
  });
  return live;
}

ModAttachmentFile ModAttachmentState::Snapshot(const ModReportQueue& queue) const {
  ModAttachmentFile file;
  file.attachments = Live();
  for (const auto& [dispatch, handover] : handed_over) file.handed_over.Set(dispatch, handover);
  file.reports = queue.Snapshot();
  for (const auto& [id, key] : replaced) file.replaced.Set(id, key);
  file.stopped.assign(stopped.begin(), stopped.end());
  for (const auto& [id, from] : carried_from) file.carried_from.Set(id, from);
  file.reported.assign(reported_order.begin(), reported_order.end());
  return file;
}

void ModAttachmentState::Restore(const ModAttachmentFile& file, bool accepting, const Shared<IAttachedAgentHub>& hub,
                                 const Clock& clock) {
  if (accepting) {
    for (const ModAttachmentRecord& record : file.attachments) {
      runtimes[record.agent_id] = std::make_shared<ModAttachedAgentRuntime>(record, hub, clock);
      unregistered.insert(record.agent_id);
    }
  }
  for (const auto& [dispatch, handover] : file.handed_over) handed_over[dispatch] = handover;
  for (const auto& [id, key] : file.replaced) replaced[id] = key;
  for (const auto& [id, from] : file.carried_from) carried_from[id] = from;
  for (const std::string& dispatch : file.reported) NoteReported(dispatch);
  for (const ModStoppedPair& pair : file.stopped) {
    stopped.push_back(pair);
    if (stopped.size() > kMaxStopped) stopped.pop_front();
  }
}

void ModAttachmentState::Clear() {
  runtimes.clear();
  unregistered.clear();
  running_reports.clear();
  handed_over.clear();
  handover_writes.clear();
  replaced.clear();
  carried_from.clear();
  stopped.clear();
  reported.clear();
  reported_order.clear();
}

}  // namespace drav
