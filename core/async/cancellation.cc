#include "core/async/cancellation.h"

#include <map>
#include <utility>
#include <vector>

namespace drav {

class CancelState {
 public:
  bool cancelled = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  CancelRegistration parent_link;

  void Cancel() {
    if (cancelled) return;
    cancelled = true;
    auto callbacks_to_run = std::exchange(callbacks, {});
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
  if (auto state = state_.lock(); state && id_ != 0) state->callbacks.erase(id_);
  state_.reset();
  id_ = 0;
}

bool CancelToken::IsCancelled() const { return state_ && state_->cancelled; }

CancelRegistration CancelToken::OnCancel(std::function<void()> fn) const {
  if (!state_) return {};
  if (state_->cancelled) {
    fn();
    return {};
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(state_, id);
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

bool CancelSource::IsCancelled() const { return state_->cancelled; }

void CancelSource::Cancel() const { state_->Cancel(); }

}  // namespace drav
