#pragma once

// The bookkeeping of one Pi runtime, loop-only: the commands waiting for
// their response, the prompts whose echo is still to come, the turn state
// that idle waiters wait on, and the launch window of its reap gate.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/completion.h"
#include "core/async/event.h"
#include "core/async/pending_requests.h"
#include "core/base/error.h"
#include "core/process/reap_verdict_gate.h"
#include "daemon/acp/runtime/acp_activity.h"
#include "daemon/vendors/pi/pi_rpc.h"

namespace drav {

// Commands sent and not yet answered, by id.
class PiPendingCommands {
 public:
  explicit PiPendingCommands(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // "drav-N", N from 1, never given twice.
  std::string NextId() { return "drav-" + std::to_string(entries_.NextId()); }
  // Replaces an entry of the same id; failed at once after Close().
  Completion<PiRpcFrame> Register(const std::string& id) {
    Completion<PiRpcFrame> response(executor_);
    entries_.Remove(id);
    if (closed_) {
      response.TrySet(Unanswered(id));
    } else {
      entries_.Add(id, response);
    }
    return response;
  }
  void Erase(const std::string& id) { entries_.Remove(id); }
  // Completes the entry of the frame's id; false when none waits for it.
  bool Complete(const std::string& id, const PiRpcFrame& frame) {
    std::optional<Completion<PiRpcFrame>> waiting = entries_.Take(id);
    if (!waiting) return false;
    waiting->TrySet(frame);
    return true;
  }
  void Fault(const std::string& id) {
    if (std::optional<Completion<PiRpcFrame>> waiting = entries_.Take(id)) waiting->TrySet(Unanswered(id));
  }
  // Fails every entry, and every later one at once.
  void Close() {
    closed_ = true;
    for (auto& [id, waiting] : entries_.TakeAll()) waiting.TrySet(Unanswered(id));
  }

 private:
  static Error Unanswered(const std::string& id) {
    return Error::Make(ErrorReason::kInvalidOperation,
                       "Pi: the hosted session ended before command " + id + " was answered.");
  }

  boost::asio::any_io_executor executor_;
  PendingRequests<Completion<PiRpcFrame>, std::string> entries_;
  bool closed_ = false;
};

// The texts of prompts sent whose echo has not come yet, oldest first, at
// most kCap.
class PiSentPrompts {
 public:
  static constexpr size_t kCap = 16;

  // True when older entries were forgotten to stay within the cap.
  bool Remember(const std::string& text) {
    texts_.push_back(text);
    bool evicted = false;
    while (texts_.size() > kCap) {
      texts_.pop_front();
      evicted = true;
    }
    return evicted;
  }
  // Removes the newest entry equal to `text`.
  bool TryConsume(const std::string& text) {
    for (auto it = texts_.rbegin(); it != texts_.rend(); ++it) {
      if (*it == text) {
        texts_.erase(std::next(it).base());
        return true;
      }
    }
    return false;
  }

 private:
  std::deque<std::string> texts_;
};

// Busy while Pi runs a turn; idle when not busy and no prompt written is
// still to start. The activity clock's turn-in-flight follows busy.
class PiTurnState {
 public:
  explicit PiTurnState(IAcpActivity& activity) : activity_(activity) {}

  void SetBusy(bool busy) {
    busy_ = busy;
    if (!busy) {
      pending_starts_ = 0;
      Release();
    }
    activity_.SetTurnInFlight(busy);
  }
  void PromptWritten() { ++pending_starts_; }
  void AgentStarted() {
    if (pending_starts_ >= 1) --pending_starts_;
  }
  void PromptWillNotStart() {
    if (pending_starts_ > 0) --pending_starts_;
    if (IsIdle()) Release();
  }
  bool IsIdle() const { return !busy_ && pending_starts_ == 0; }
  void AddWaiter(const std::shared_ptr<Event>& waiter) { waiters_.push_back(waiter); }
  void RemoveWaiter(const std::shared_ptr<Event>& waiter) { std::erase(waiters_, waiter); }

 private:
  void Release() {
    std::vector<std::shared_ptr<Event>> waiters = std::move(waiters_);
    waiters_.clear();
    for (const std::shared_ptr<Event>& waiter : waiters) waiter->Set();
  }

  IAcpActivity& activity_;
  bool busy_ = false;
  int32_t pending_starts_ = 0;
  std::vector<std::shared_ptr<Event>> waiters_;
};

// A reap before Pi ever ended a run falls inside the launch window.
class PiLaunchWindow final : public ILaunchWindow {
 public:
  bool IsOpen() const override { return !settled_once_; }
  void Settled() { settled_once_ = true; }

 private:
  bool settled_once_ = false;
};

}  // namespace drav
