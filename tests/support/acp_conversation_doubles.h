#pragma once

// An ACP conversation handler whose parts a test fills in: an unset part
// hears nothing, and without `requests` the agent's requests are not
// answered here (-32601).

#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.h"
#include "daemon/acp/acp_connection.h"

namespace drav::testing_support {

class ScriptedConversation final : public IAcpConversationHandler {
 public:
  using Requests =
      std::function<boost::asio::awaitable<Result<std::optional<json::JsonElement>>>(AcpRequest, CancelToken)>;

  std::function<void(const AcpNotification&)> notifications;
  Requests requests;
  std::function<void()> ended;

  void OnNotification(const AcpNotification& notification) override {
    if (notifications) notifications(notification);
  }
  bool AnswersRequests() const override { return static_cast<bool>(requests); }
  boost::asio::awaitable<Result<std::optional<json::JsonElement>>> OnRequestAsync(AcpRequest request,
                                                                                CancelToken cancel) override {
    // A copy: the test may replace the answer while this one runs.
    const Requests answer = requests;
    co_return co_await answer(std::move(request), std::move(cancel));
  }
  void TransportEnded() override {
    if (ended) ended();
  }
};

}  // namespace drav::testing_support
