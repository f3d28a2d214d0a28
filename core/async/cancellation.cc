#include "core/async/cancellation.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace drav {

// The flag and the callback table are guarded so that work on the shared
// pool may poll a token, or register a wake-up on it, while the loop cancels.
// Callbacks run outside the lock.
class CancelState {
 public:
  std::atomic<bool> cancelled = false;
  std::mutex mutex;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  CancelRegistration parent_link;

  void Cancel() {
    std::map<uint64_t, std::function<void()>> callbacks_to_run;
    {
      std::lock_guard lock(mutex);
      if (cancelled.load(std::memory_order_relaxed)) return;
      cancelled.store(true, std::memory_order_release);
      callbacks_to_run = std::exchange(callbacks, {});
    }
    for (auto& [id, fn] : callbacks_to_run) fn();
  }
};

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (auto state = state_.lock(); state && id_ != 0) {
    std::lock_guard lock(state->mutex);
    state->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

bool CancelToken::IsCancelled() const { return state_ && state_->cancelled.load(std::memory_order_acquire); }

CancelRegistration CancelToken::OnCancel(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

CancelSource::CancelSource() : state_(std::make_shared<CancelState>()) {}

CancelSource CancelSource::LinkedTo(const CancelToken& parent) {
  CancelSource source;
  std::weak_ptr<CancelState> weak = source.state_;
  source.state_->parent_link = parent.OnCancel([weak] {
    if (auto state = weak.lock()) state->Cancel();
  });
  return source;
}

bool CancelSource::IsCancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

void CancelSource::Cancel() const { state_->Cancel(); }

}  // namespace drav
