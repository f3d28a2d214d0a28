#include "core/signalr/hub_handlers.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace drav::signalr {
namespace {

constexpr LogMessage kLogNoHandler{4, LogLevel::kWarning, "NoHandler",
                                   "No client method with the name '{Method}' and {Count} arguments found"};
constexpr LogMessage kLogHandlerFailed{5, LogLevel::kError, "HandlerFailed",
                                       "A handler of client method '{Method}' failed: {Error}"};

constexpr char kNoClientResult[] = "Client didn't provide a result.";

}  // namespace

void HubHandlers::Add(std::string method, size_t arg_count, HubResultHandler handler, bool own_task) {
  handlers_[std::move(method)].push_back(Registration{arg_count, std::move(handler), own_task});
}

void HubHandlers::Remove(const std::string& method) { handlers_.erase(method); }

bool HubHandlers::RunsOnOwnTask(const HubMessage& invocation) const {
  auto it = handlers_.find(invocation.target);
  if (it == handlers_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const Registration& registration) {
    return registration.own_task && registration.arg_count == invocation.arguments.size();
  });
}

boost::asio::awaitable<HubMessage> HubHandlers::Run(const HubMessage& invocation) {
  std::vector<HubResultHandler> matching;
  if (auto it = handlers_.find(invocation.target); it != handlers_.end()) {
    for (const Registration& registration : it->second) {
      if (registration.arg_count == invocation.arguments.size()) matching.push_back(registration.handler);
    }
  }
  HubMessage completion{.type = MessageType::kCompletion, .invocation_id = invocation.invocation_id};
  if (matching.empty()) {
    logger_.Log(kLogNoHandler, invocation.target, invocation.arguments.size());
    completion.error = std::string(kNoClientResult);
  }
  for (size_t i = 0; i < matching.size(); ++i) {
    try {
      Result<std::string> result = co_await matching[i](invocation.arguments);
      if (!result) {
        logger_.Log(kLogHandlerFailed, invocation.target, result.error().message);
        if (i == 0) completion.error = result.error().message;
      } else if (i == 0) {
        completion.result = std::move(*result);
      }
    } catch (const std::exception& e) {
      logger_.Log(kLogHandlerFailed, invocation.target, e.what());
      if (i == 0) completion.error = e.what();
    }
  }
  co_return completion;
}

}  // namespace drav::signalr
