#include "daemon/vendors/pi/pi_dialog_answers.h"

#include <algorithm>
#include <optional>

#include "core/json/element_access.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/vendors/pi/pi_dialog_bridge.h"

namespace drav {

namespace {

constexpr LogMessage kPiLogDialogNobody{612796183, LogLevel::kInformation, "",
                                        "Pi: cancelling dialog {RequestId}: nobody can be asked (agentId={AgentId})."};
constexpr LogMessage kPiLogDialogUnbound{
    1786271813, LogLevel::kInformation, "",
    "Pi: cancelling dialog {RequestId}: the session is not bound on the server (agentId={AgentId})."};
constexpr LogMessage kPiLogDialogAskFailed{
    480963215, LogLevel::kWarning, "",
    "Pi: dialog {RequestId} could not be asked; cancelling it (agentId={AgentId}). {Error}"};
constexpr LogMessage kPiLogDialogWriteFailed{
    2057367555, LogLevel::kWarning, "",
    "Pi: the answer to dialog {RequestId} could not be written (agentId={AgentId})."};

}  // namespace

boost::asio::awaitable<void> PiDialogAnswers::AnswerAsync(PiRpcFrame request) {
  const std::string id = request.id.value_or("");
  if (id.empty()) co_return;
  std::string answer = PiRpc::ExtensionUiCancelled(id);
  {
    std::optional<TimeLimit> deadline;
    const std::optional<int64_t> timeout = json::MemberViews(request.root).WholeNumber("timeout");
    CancelSource linked = CancelSource::LinkedTo(lifetime_.Token());
    if (timeout && *timeout >= 1) {
      deadline.emplace(co_await TimeLimit::Start(
          clock_, std::chrono::milliseconds(std::min<int64_t>(*timeout, 2147483647)), lifetime_.Token()));
    }
    const CancelToken token = deadline ? deadline->Token() : linked.Token();
    Result<bool> bound = co_await bound_.Wait(token);
    if (bound && !*bound) {
      logger_.Log(kPiLogDialogUnbound, id, agent_id_);
    } else if (bound) {
      std::optional<AcpInteractionRequest> interaction =
          PiDialogBridge::ToInteraction(agent_id_, handshake_.SessionId().value_or(""), request.root);
      if (interaction) {
        Result<AcpInteractionDecision> decision = co_await route_.RequestInteractionAsync(*interaction, token);
        if (decision) {
          answer = PiDialogBridge::ToResponse(id, *decision, request.root);
        } else if (lifetime_.IsCancelled()) {
          co_return;
        } else if (!(deadline && deadline->Expired())) {
          logger_.Log(kPiLogDialogAskFailed, id, agent_id_, decision.error().message);
        }
      }
    } else if (lifetime_.IsCancelled()) {
      co_return;
    }
  }
  Result<void> written = co_await commands_.WriteAsync(answer);
  if (!written && !lifetime_.IsCancelled()) logger_.Log(kPiLogDialogWriteFailed, id, agent_id_);
}

}  // namespace drav
