// The server's leases for a session taken over or resumed from its source.

#include <algorithm>
#include <regex>
#include <utility>

#include "core/base/utf8.h"

#include "daemon/hub/hub_payload.h"
#include "daemon/hub/relay_client.h"
#include "daemon/hub/daemon_registration.h"
#include "daemon/hub/hub_calls.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<Result<HandoffBeginResult>> RelayClient::BeginLeaseAsync(std::string method, std::string call,
                                                                             Result<std::string> argument,
                                                                             CancelToken cancel) {
  Result<std::string> answer = argument ? co_await connection_.InvokeCancellable(method, {std::move(*argument)}, cancel)
                                        : Result<std::string>(argument.error());
  if (!answer && answer.error().IsCancelled() && cancel.IsCancelled()) co_return answer.error();
  Result<std::optional<HandoffTakeoverAdmission>> admission =
      answer ? hub_payload::Answer<std::optional<HandoffTakeoverAdmission>>(*answer)
             : Result<std::optional<HandoffTakeoverAdmission>>(answer.error());
  if (answer && !admission) {
    std::string excerpt = LeaseAnswerExcerpt(*answer);
    auto [logged, fresh] = unreadable_lease_answers_.try_emplace(call, excerpt);
    if (fresh || logged->second != excerpt) {
      logged->second = excerpt;
      connection_.logger().Log(kLogLeaseAnswerUnreadable, call, excerpt, EscapeLogText(admission.error().message));
    }
    co_return HandoffBeginResult::Unreachable();
  }
  unreadable_lease_answers_.erase(call);
  if (!admission) {
    connection_.LogWithError(kLogHandoffTakeoverFailed, admission.error(), {call});
    if (IsUnknownHubMethod(admission.error(), method)) co_return HandoffBeginResult::Unsupported();
    co_return HandoffBeginResult::Unreachable();
  }
  if (!*admission) co_return HandoffBeginResult::Unreachable();
  co_return HandoffBeginResult::Answered(std::move(**admission));
}

std::string LeaseAnswerExcerpt(std::string_view answer) {
  static const std::regex kSecretMember(R"re(("[^"]*(token|secret)[^"]*"\s*:\s*)("(\\.|[^"\\])*"?|[^,}\]\s]+))re",
                                        std::regex::icase | std::regex::optimize);
  // The masking runs over a little more than is shown, so that a value cut
  // at the end of the excerpt is masked too.
  const std::string head(answer.substr(0, 4 * RelayClient::kLeaseAnswerExcerptBytes));
  std::string masked = std::regex_replace(head, kSecretMember, "$1\"[REDACTED]\"");
  if (masked.size() > RelayClient::kLeaseAnswerExcerptBytes || head.size() < answer.size()) {
    masked.resize(std::min(masked.size(), RelayClient::kLeaseAnswerExcerptBytes));
    masked.resize(json::ValidUtf8Prefix(masked));
    masked += "…";
  }
  return EscapeLogText(masked);
}

asio::awaitable<Result<HandoffBeginResult>> RelayClient::BeginHandoffTakeoverAsync(
    std::string source_session_id, std::string successor_session_id, CancelToken cancel) {
  co_return co_await BeginLeaseAsync(
      "BeginHandoffTakeover", "begin",
      hub_payload::Arg(HandoffTakeoverBeginRequest{std::move(source_session_id), std::move(successor_session_id)}),
      std::move(cancel));
}

asio::awaitable<Result<HandoffBeginResult>> RelayClient::BeginSourceResumeAsync(std::string source_session_id,
                                                                                    CancelToken cancel) {
  co_return co_await BeginLeaseAsync("BeginSourceResume", "resume begin",
                                     hub_payload::Arg(SourceResumeBeginRequest{std::move(source_session_id)}),
                                     std::move(cancel));
}

asio::awaitable<Result<bool>> RelayClient::RenewHandoffTakeoverAsync(std::string token, CancelToken cancel) {
  Result<std::string> argument = hub_payload::Arg(token);
  Result<std::string> answer = argument ? co_await connection_.InvokeCancellable("RenewHandoffTakeover", {std::move(*argument)}, cancel)
                                        : Result<std::string>(argument.error());
  if (!answer && answer.error().IsCancelled()) co_return answer.error();
  Result<bool> renewed = answer ? hub_payload::Answer<bool>(*answer) : Result<bool>(answer.error());
  if (!renewed) {
    connection_.LogWithError(kLogHandoffTakeoverFailed, renewed.error(), {"renew"});
    co_return false;
  }
  co_return *renewed;
}

asio::awaitable<Result<void>> RelayClient::EndHandoffTakeoverAsync(std::string token) {
  TimeLimit deadline = co_await TimeLimit::Start(connection_.clock(), kEndHandoffDeadline, {});
  Result<std::string> argument = hub_payload::Arg(token);
  Result<std::string> answer = argument ? co_await connection_.InvokeCancellable("EndHandoffTakeover", {std::move(*argument)},
                                                                     deadline.Token())
                                        : Result<std::string>(argument.error());
  if (answer) co_return Result<void>();
  if (answer.error().IsCancelled()) co_return answer.error();
  connection_.LogWithError(kLogHandoffTakeoverFailed, answer.error(), {"end"});
  co_return Result<void>();
}

}  // namespace drav
