#include "daemon/host/hub_eval_progress.h"

#include <type_traits>
#include <variant>

#include "daemon/hub/server_connection.h"

namespace drav {

boost::asio::awaitable<Result<void>> HubEvalProgress::SendAsync(EvalProgressEvent event) {
  const std::shared_ptr<ServerConnection> hub = hub_.lock();
  if (!hub) co_return Error::Make(ErrorReason::kInvalidOperation, "the hub connection has ended");
  EvaluationClient& sends = hub->evaluations();
  auto send = [&sends](auto&& record) -> boost::asio::awaitable<Result<void>> {
    using Record = std::decay_t<decltype(record)>;
    if constexpr (std::is_same_v<Record, EvalStarted>)
      return sends.EvalStartedAsync(std::move(record));
    else if constexpr (std::is_same_v<Record, EvalQuestionStarted>)
      return sends.EvalQuestionStartedAsync(std::move(record));
    else if constexpr (std::is_same_v<Record, EvalQuestionCompleted>) {
      return sends.EvalQuestionCompletedAsync(std::move(record));
    } else if constexpr (std::is_same_v<Record, EvalQuestionFailed>)
      return sends.EvalQuestionFailedAsync(std::move(record));
    else if constexpr (std::is_same_v<Record, EvalFinished>)
      return sends.EvalFinishedAsync(std::move(record));
    else if constexpr (std::is_same_v<Record, EvalFailed>)
      return sends.EvalFailedAsync(std::move(record));
    else if constexpr (std::is_same_v<Record, EvalRetrospectiveStarted>) {
      return sends.EvalRetrospectiveStartedAsync(std::move(record));
    } else if constexpr (std::is_same_v<Record, EvalRetrospectiveCompleted>) {
      return sends.EvalRetrospectiveCompletedAsync(std::move(record));
    } else {  // EvalRetrospectiveFailed
      return sends.EvalRetrospectiveFailedAsync(std::move(record));
    }
  };
  co_return co_await std::visit(send, std::move(event));
}

}  // namespace drav
