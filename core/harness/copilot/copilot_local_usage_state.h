#pragma once

// What one recording of a VS Code Copilot chat has sent of the usage lines
// the recorder adds from the chat's log: lines are staged with the batch
// that carries them, count as sent once the server acknowledged it, and are
// forgotten when the recording is registered again.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/harness/copilot/vscode_chat_session_log.h"

namespace drav {

class CopilotLocalUsageState {
 public:
  explicit CopilotLocalUsageState(std::string log_path, std::string session_id)
      : cache_(std::make_shared<VsCodeChatSessionCache>(std::move(log_path), std::move(session_id))) {}

  // Shared with the pool work that reads the log; one read at a time.
  const std::shared_ptr<VsCodeChatSessionCache>& cache() const { return cache_; }
  const std::set<std::string, std::less<>>& sent_ids() const { return sent_ids_; }
  const std::map<std::string, int64_t, std::less<>>& sent_credits() const { return sent_credits_; }

  void Stage(const std::vector<std::string>& request_ids, const std::vector<std::pair<std::string, int64_t>>& credits) {
    staged_ids_.insert(staged_ids_.end(), request_ids.begin(), request_ids.end());
    staged_credits_.insert(staged_credits_.end(), credits.begin(), credits.end());
  }
  // What an earlier batch staged and never had acknowledged is due again.
  void Unstage() {
    staged_ids_.clear();
    staged_credits_.clear();
  }
  // The batch that carried the staged lines was acknowledged.
  void Commit() {
    sent_ids_.insert(staged_ids_.begin(), staged_ids_.end());
    for (const auto& [id, billionths] : staged_credits_) {
      auto [entry, added] = sent_credits_.emplace(id, billionths);
      if (!added && entry->second < billionths) entry->second = billionths;
    }
    Unstage();
  }
  // True the first time only: two requests of the chat share a line number.
  bool NoteSlotCollision() { return !std::exchange(collision_noted_, true); }
  // The recording's cursor was reseeded: every line is due again.
  void ForgetSent() {
    sent_ids_.clear();
    sent_credits_.clear();
  }

 private:
  std::shared_ptr<VsCodeChatSessionCache> cache_;
  std::set<std::string, std::less<>> sent_ids_;
  std::map<std::string, int64_t, std::less<>> sent_credits_;
  std::vector<std::string> staged_ids_;
  std::vector<std::pair<std::string, int64_t>> staged_credits_;
  bool collision_noted_ = false;
};

}  // namespace drav
