#pragma once

// Consent prompts between the launch gate and the approval interfaces
// subscribed on the control socket. A subscriber first gets every prompt
// still pending, then each new one; the first answer (or the time-out)
// settles a prompt, once. At most one prompt per agent is pending. Used on
// the daemon's loop.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/event.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "daemon/control/launch_consent_ipc.h"

namespace drav {

// How the gate asks the owner.
class ILaunchConsentPrompter {
 public:
  virtual ~ILaunchConsentPrompter() = default;
  // True when an approval interface is subscribed now or subscribes within
  // `grace`; a cancelled `token` ends it with "cancelled".
  virtual boost::asio::awaitable<Result<bool>> WaitForSubscriberAsync(std::chrono::nanoseconds grace,
                                                                      const Clock& clock, CancelToken token) = 0;
  // The owner's answer (true: allow); none when no answer came within
  // `timeout` or a prompt for the same agent is already pending. A cancelled
  // `token` ends it with "cancelled" and withdraws the prompt.
  virtual boost::asio::awaitable<Result<std::optional<bool>>> PromptAsync(LaunchConsentPromptRequest request,
                                                                          std::chrono::nanoseconds timeout,
                                                                          const Clock& clock, CancelToken token) = 0;
};

class LaunchConsentBroker final : public ILaunchConsentPrompts, public ILaunchConsentPrompter {
 public:
  LaunchConsentBroker(boost::asio::any_io_executor executor, Logger logger);

  LaunchConsentSubscriber Subscribe(boost::asio::any_io_executor executor) override;
  void Unsubscribe(uint64_t id) override;
  bool TryResolve(std::string_view request_id, bool allow, std::optional<std::string_view> prompt_id) override;

  boost::asio::awaitable<Result<bool>> WaitForSubscriberAsync(std::chrono::nanoseconds grace, const Clock& clock,
                                                              CancelToken token) override;
  boost::asio::awaitable<Result<std::optional<bool>>> PromptAsync(LaunchConsentPromptRequest request,
                                                                  std::chrono::nanoseconds timeout,
                                                                  const Clock& clock, CancelToken token) override;

  size_t PendingCount() const { return pending_.size(); }
  size_t SubscriberCount() const { return subscribers_.size(); }

 private:
  struct Answer {
    explicit Answer(boost::asio::any_io_executor executor) : given(std::move(executor)) {}
    std::optional<bool> allow;
    Event given;
  };
  struct Pending {
    LaunchConsentPromptRequest request;
    std::shared_ptr<Answer> answer;
  };

  void Withdraw(const std::string& request_id, const std::shared_ptr<Answer>& answer);

  boost::asio::any_io_executor executor_;
  Logger logger_;
  std::map<std::string, Pending, std::less<>> pending_;
  std::map<uint64_t, std::shared_ptr<LaunchConsentPromptQueue>> subscribers_;
  // Set while at least one subscriber is present; a fresh one after the last
  // leaves, so a waiter on the old one is not woken by a stale state.
  std::shared_ptr<Event> subscribed_;
  uint64_t last_id_ = 0;
};

}  // namespace drav
