#include "daemon/lifecycle/teardown.h"

#include <exception>

#include "daemon/lifecycle/daemon_log_messages.h"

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

}  // namespace drav
