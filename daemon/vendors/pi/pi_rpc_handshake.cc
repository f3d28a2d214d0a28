#include "daemon/vendors/pi/pi_rpc_handshake.h"

#include <utility>
#include <vector>

#include "core/json/element_access.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kPiLogSessionReadyFault{108929061, LogLevel::kWarning, "", "{Message} {Error}"};
constexpr LogMessage kPiLogCommandsFailed{664268232, LogLevel::kDebug, "",
                                          "Pi: get_commands failed; no commands listed (agentId={AgentId}). {Error}"};

}  // namespace

asio::awaitable<void> PiSessionHandshake::RunAsync() {
  const std::string id(kStateId);
  Completion<PiRpcFrame> response = parts_.commands.Register(id);
  asio::awaitable<Result<void>> write = parts_.commands.WriteAsync(PiRpc::GetStateCommand(kStateId));
  written_.Set();
  Result<void> written = co_await std::move(write);
  std::optional<Error> failure;
  if (!written) {
    failure = written.error();
  } else {
    TimeLimit limit = co_await TimeLimit::Start(parts_.clock, deadline_, parts_.lifetime.Token());
    Result<PiRpcFrame> answer = co_await response.Wait(limit.Token());
    if (answer) {
      Apply(*answer);
    } else {
      failure = limit.Expired() ? Error::Make(ErrorReason::kTimeout, "no get_state answer in time") : answer.error();
    }
  }
  if (failure) {
    Fault("Pi: the hosted session's identity handshake failed (agentId=" + agent_id_ + ").", failure);
  }
  parts_.commands.Erase(id);
  finished_.Set();
}

void PiSessionHandshake::Apply(const PiRpcFrame& response) {
  if (response.success == false) {
    Fault("Pi: get_state was refused (agentId=" + agent_id_ + ").");
    return;
  }
  const json::MemberViews root(response.root);
  const json::MemberViews data = root.Object("data");
  std::optional<std::string> session = data.String("sessionId");
  if (!session || session->empty()) {
    Fault("Pi: get_state answered without a sessionId (agentId=" + agent_id_ + ").");
    return;
  }
  session_id_ = std::move(session);
  session_file_ = data.String("sessionFile");
  if (std::optional<std::string> model = data.String("model")) {
    reported_model_ = std::move(model);
  } else {
    const json::MemberViews model_object = data.Object("model");
    reported_model_ = model_object.String("id") ? model_object.String("id") : model_object.String("name");
  }
  if (data.Find("isStreaming") == "true") parts_.turn.SetBusy(true);
  parts_.activity.SetLaunchStage("session_created");
  if (parts_.publishes_commands) parts_.tasks.Spawn("Pi command list", PublishCommandsAsync());
  ready_.TrySet(Done{});
}

void PiSessionHandshake::SessionEnded() {
  written_.Set();
  Fault("Pi: the hosted session ended before its identity handshake completed (agentId=" + agent_id_ + ").");
}

void PiSessionHandshake::Fault(std::string message, std::optional<Error> cause) {
  if (!ready_.TrySet(Error::Make(ErrorReason::kInvalidOperation, message))) return;
  parts_.logger.Log(kPiLogSessionReadyFault, message, cause ? cause->message : std::string());
}

asio::awaitable<void> PiSessionHandshake::PublishCommandsAsync() {
  const std::string id = parts_.commands.NextId();
  Completion<PiRpcFrame> response = parts_.commands.Register(id);
  Result<void> written = co_await parts_.commands.WriteAsync(PiRpc::GetCommandsCommand(id));
  std::optional<Error> failure;
  if (!written) {
    failure = written.error();
  } else {
    TimeLimit limit = co_await TimeLimit::Start(parts_.clock, deadline_, parts_.lifetime.Token());
    Result<PiRpcFrame> answer = co_await response.Wait(limit.Token());
    if (!answer) {
      failure = answer.error();
    } else if (std::vector<HostedAgentCommand> commands = PiRpc::ExtractCommands(*answer); !commands.empty()) {
      relay_.Publish(std::move(commands));
    }
  }
  if (failure) parts_.logger.Log(kPiLogCommandsFailed, agent_id_, failure->message);
  parts_.commands.Erase(id);
}

}  // namespace drav
