#include "daemon/lifecycle/teardown.h"

#include <exception>

#include "core/async/thread_pool.h"
#include "core/base/service_collection.h"
#include "daemon/lifecycle/daemon_log_messages.h"
#include "daemon/pty/unix_spawner_thread.h"

namespace drav {

boost::asio::awaitable<bool> RunTeardownAsync(const Logger& logger, std::vector<TeardownStep> steps) {
  bool all_succeeded = true;
  for (auto& step : steps) {
    std::string failure;
    try {
      co_await step.action();
      continue;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    all_succeeded = false;
    logger.Log(kLogTeardownStepFailed, step.name, failure);
  }
  co_return all_succeeded;
}

TeardownStep SpawnerRetireStep(std::shared_ptr<const ServiceCollection> services) {
  return {"spawner-retire", [services = std::move(services)]() -> boost::asio::awaitable<void> {
            if (!services || !services->Contains<UnixSpawnerThread>()) co_return;
            std::shared_ptr<UnixSpawnerThread> spawner = services->Get<UnixSpawnerThread>();
            // The join waits for a spawn in progress (up to the spawner's
            // limit): on the pool, so that the loop keeps serving the rest of
            // the stop meanwhile.
            co_await RunOnPool([&spawner] { spawner->Dispose(); });
          }};
}

}  // namespace drav
