#pragma once

// One attached terminal session as the daemon holds it: its attachment
// record, the time of the plug-in's last request, and the server's inputs
// held for the plug-in's next poll, each with the hub connection it arrived
// under (an input never crosses to another connection). Loop-only.

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "core/async/clock.h"
#include "core/json/json.h"
#include "daemon/steering/mod_attachment_records.h"

namespace drav {

class ModAttachedAgentRuntime {
 public:
  struct HeldInput {
    std::string text;
    std::optional<std::string> connection_id;
    json::Guid dispatch_id;
  };

  ModAttachedAgentRuntime(ModAttachmentRecord record, const Clock& clock)
      : record_(std::move(record)), clock_(clock), last_request_(clock.SteadyNow()) {}

  const ModAttachmentRecord& Attachment() const { return record_; }
  // A new attach of the same process: the new record, and a request.
  void Reattach(ModAttachmentRecord record) {
    record_ = std::move(record);
    Touch();
  }
  void Touch() { last_request_ = clock_.SteadyNow(); }
  Clock::SteadyTime LastRequest() const { return last_request_; }

  // Holds the input unless that dispatch is already held.
  void Hold(std::string text, std::optional<std::string> connection_id, json::Guid dispatch_id);
  // Drops the inputs held under another (or no) connection id, then the
  // oldest remaining one, left in place.
  std::optional<HeldInput> OldestHeld(const std::optional<std::string>& connection_id);
  void RemoveHeld(const json::Guid& dispatch_id);
  size_t HeldCount() const { return held_.size(); }
  void DropHeld() { held_.clear(); }

  // Only one poll at a time: false when one runs.
  bool TryBeginPoll() { return !std::exchange(polling_, true); }
  void EndPoll() { polling_ = false; }

 private:
  ModAttachmentRecord record_;
  const Clock& clock_;
  Clock::SteadyTime last_request_;
  std::deque<HeldInput> held_;
  bool polling_ = false;
};

}  // namespace drav
