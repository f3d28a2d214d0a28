#pragma once

// A small service host: long-running services start in registration order
// and stop in the reverse order, cooperatively, on the daemon's one event
// loop. Its lifetime carries the stop request: StopApplication cancels the
// stopping token that services and the start-up body observe.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/spawn.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/lifecycle/application_stopper.h"

namespace drav {

// Told when the host's stop is requested and when its services stopped.
// Called on the caller's thread; one that throws is logged.
class IHostLifetimeObserver {
 public:
  virtual ~IHostLifetimeObserver() = default;
  virtual void Stopping() = 0;
  virtual void Stopped() = 0;
};

class IHostedService {
 public:
  virtual ~IHostedService() = default;
  virtual std::string_view Name() const = 0;
  // Starts the service; long work runs in the background and ends when
  // `stopping` is cancelled or StopAsync is called.
  virtual boost::asio::awaitable<void> StartAsync(CancelToken stopping) = 0;
  // Stops the service and waits until its background work has ended.
  virtual boost::asio::awaitable<void> StopAsync() = 0;
};

// A service whose work is one long-running task: StartAsync starts RunAsync
// in the service's task scope, StopAsync cancels it and waits until it and
// every task it spawned into Tasks() ended, so nothing of the service runs
// after its stop.
class BackgroundService : public IHostedService {
 public:
  explicit BackgroundService(boost::asio::any_io_executor executor) : tasks_(std::move(executor)) {}
  boost::asio::awaitable<void> StartAsync(CancelToken stopping) override;
  boost::asio::awaitable<void> StopAsync() override;

 protected:
  // Ends when `stopping` is cancelled (the host's stop request or the scope's
  // stop, whichever comes first), or through Asio cancellation.
  virtual boost::asio::awaitable<void> RunAsync(CancelToken stopping) = 0;
  TaskScope& Tasks() { return tasks_; }

 private:
  TaskScope tasks_;
  CancelRegistration forward_stop_;
};

// A service whose subsystem is not built yet: it keeps its place in the start
// and stop order and does nothing.
class PlaceholderService final : public IHostedService {
 public:
  explicit PlaceholderService(std::string name) : name_(std::move(name)) {}
  std::string_view Name() const override { return name_; }
  boost::asio::awaitable<void> StartAsync(CancelToken) override;
  boost::asio::awaitable<void> StopAsync() override;

 private:
  std::string name_;
};

// Loop-only: every member is called on the event-loop thread.
class ServiceHost final : public IApplicationStopper {
 public:
  explicit ServiceHost(Logger logger);

  void Add(Shared<IHostedService> service);
  // The names in start order.
  std::vector<std::string> ServiceNames() const;

  // Starts the services in order. A failing start is thrown to the caller;
  // the services started before it are stopped by StopAsync.
  boost::asio::awaitable<void> StartAsync();
  // Stops the started services in reverse order. A failing stop is logged and
  // the others still stop. Runs once; fires the stopped notes.
  boost::asio::awaitable<void> StopAsync();

  // Requests the stop: cancels the stopping token and fires the stopping
  // notes the first time; later calls do nothing.
  void StopApplication() override;
  bool StopRequested() const { return stopping_.IsCancelled(); }
  CancelToken Stopping() const { return stopping_.Token(); }
  // Completes once the stop was requested.
  boost::asio::awaitable<void> WaitForShutdownAsync();

  void Observe(Shared<IHostLifetimeObserver> observer) { observers_.push_back(std::move(observer)); }

 private:
  Logger logger_;
  std::vector<std::shared_ptr<IHostedService>> services_;
  size_t started_ = 0;
  bool stopped_ = false;
  CancelSource stopping_;
  std::vector<std::shared_ptr<IHostLifetimeObserver>> observers_;
};

}  // namespace drav
