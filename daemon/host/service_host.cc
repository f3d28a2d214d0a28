/*
 * Starts hosted services one at a time in the order they were added and stops them in reverse,
 * with the observers' notes run around the stop. A background service spawns its work as a task,
 * so its start returns without waiting for that work to finish. The host's stop token ties these
 * together: it reaches the running tasks, ends the start loop between two services and wakes the
 * shutdown wait.
 */
#include "daemon/host/service_host.h"

#include <chrono>
#include <exception>

#include <boost/asio/this_coro.hpp>

#include "core/async/event.h"
#include "core/base/type_name.h"

namespace drav {
namespace {

constexpr LogMessage kLogServiceStopFailed{1102, LogLevel::kWarning, "LogServiceStopFailed",
                                           "Hosted service {Service} failed to stop: {Failure}"};
constexpr LogMessage kLogNoteFailed{1103, LogLevel::kWarning, "LogLifetimeNoteFailed",
                                    "A lifetime note failed: {Failure}"};

void RunNotes(const Logger& logger, const std::vector<std::shared_ptr<IHostLifetimeObserver>>& observers,
              void (IHostLifetimeObserver::*note)()) {
  for (const auto& observer : observers) {
    // A failing observer is logged and the ones after it still get their note.
    try {
      ((*observer).*note)();
    } catch (...) {
      logger.Log(kLogNoteFailed, Describe(std::current_exception()));
    }
  }
}

}  // namespace

boost::asio::awaitable<void> BackgroundService::StartAsync(CancelToken stopping) {
  // One token for the task: the host's stop request or the scope's stop.
  const CancelSource stop = CancelSource::LinkedTo(stopping);
  // The callback holds its own copy of the source, so the source outlives this call.
  forward_stop_ = tasks_.Token().OnCancel([stop] { stop.Cancel(); });
  tasks_.Spawn(std::string(Name()), RunAsync(stop.Token()));
  co_return;
}

boost::asio::awaitable<void> BackgroundService::StopAsync() { co_await tasks_.Stop(); }

boost::asio::awaitable<void> PlaceholderService::StartAsync(CancelToken) { co_return; }
boost::asio::awaitable<void> PlaceholderService::StopAsync() { co_return; }

ServiceHost::ServiceHost(Logger logger) : logger_(std::move(logger)) {}

void ServiceHost::Add(Shared<IHostedService> service) { services_.push_back(std::move(service)); }

std::vector<std::string> ServiceHost::ServiceNames() const {
  std::vector<std::string> names;
  for (const auto& service : services_) names.emplace_back(service->Name());
  return names;
}

boost::asio::awaitable<void> ServiceHost::StartAsync() {
  while (started_ < services_.size()) {
    if (StopRequested()) co_return;
    // Counted before it finishes starting, so that a half-started service is
    // asked to stop too.
    auto& service = services_[started_++];
    co_await service->StartAsync(Stopping());
  }
}

boost::asio::awaitable<void> ServiceHost::StopAsync() {
  if (stopped_) co_return;
  // Set before the first wait, so a second call made while services are still stopping returns at
  // once and does not wait for them.
  stopped_ = true;
  StopApplication();
  // With started_ at 2, this stops service 1 and then service 0. A service the start never reached
  // is not asked to stop.
  for (size_t i = started_; i-- > 0;) {
    std::exception_ptr failure;
    try {
      co_await services_[i]->StopAsync();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) logger_.Log(kLogServiceStopFailed, services_[i]->Name(), Describe(failure));
  }
  RunNotes(logger_, observers_, &IHostLifetimeObserver::Stopped);
}

void ServiceHost::StopApplication() {
  // Lets the Stopping notes run only once, whether the stop begins here or in StopAsync.
  if (stopping_.IsCancelled()) return;
  stopping_.Cancel();
  RunNotes(logger_, observers_, &IHostLifetimeObserver::Stopping);
}

boost::asio::awaitable<void> ServiceHost::WaitForShutdownAsync() {
  if (StopRequested()) co_return;
  // Never set: the wait ends with the stop (or the caller's cancellation).
  Event never(co_await boost::asio::this_coro::executor);
  co_await never.Wait(Stopping());
}

}  // namespace drav
