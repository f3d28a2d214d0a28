#pragma once

// Cooperative cancellation for the event loop: a source that is cancelled once
// and tokens that observe it. Sources are cancelled on the loop; work on the
// shared pool may poll a token or register a callback on it (the callback
// then runs on the cancelling thread).

#include <cstdint>
#include <functional>
#include <memory>

namespace drav {

class CancelState;

// Ends a callback registration when destroyed.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<CancelState> state_;
  uint64_t id_ = 0;
};

class CancelToken {
 public:
  // A token that is never cancelled.
  CancelToken() = default;
  explicit CancelToken(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}

  bool IsCancelled() const;
  bool CanBeCancelled() const { return state_ != nullptr; }
  // Runs `fn` once when the source is cancelled (at once when it already is),
  // unless the returned registration was destroyed first.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  std::shared_ptr<CancelState> state_;
};

class CancelSource {
 public:
  CancelSource();
  // A source that is also cancelled when `parent` is.
  static CancelSource LinkedTo(const CancelToken& parent);

  CancelToken Token() const { return CancelToken(state_); }
  bool IsCancelled() const;
  void Cancel() const;

 private:
  std::shared_ptr<CancelState> state_;
};

}  // namespace drav
