#include "daemon/steering/steering_switch.h"

#include "core/control/control_json.h"
#include "core/control/local_frame.h"

namespace drav {

namespace asio = boost::asio;

SteeringSwitch::SteeringSwitch(asio::any_io_executor executor, LaunchConsentStore& consent,
                               SteeringEndpoint& endpoint, ModAttachments& attachments, const Clock& clock,
                               Options options)
    : executor_(executor),
      consent_(consent),
      endpoint_(endpoint),
      attachments_(attachments),
      clock_(clock),
      offered_(options.offered),
      check_(executor),
      unbinding_(executor) {}

SteeringSwitch::~SteeringSwitch() = default;

std::string SteeringSwitch::State() const { return consent_.SteeringOn() ? "on" : "off"; }

SteeringSetAckDto SteeringSwitch::Answer(bool ok, std::optional<std::string> reason,
                                         std::optional<std::string> detail) const {
  return {.ok = ok, .reason = std::move(reason), .steering = State(), .detail = std::move(detail)};
}

asio::awaitable<void> SteeringSwitch::StartAsync(CancelToken cancel) {
  if (!offered_) co_return;
  std::optional<AsyncGate::Permit> permit = co_await gate_.EnterAsync(cancel);
  if (!permit) co_return;
  // A failed bind is logged by the endpoint; the check does not retry it.
  if (consent_.SteeringOn()) live_ = endpoint_.TryBind().has_value();
  permit.reset();
  check_started_ = true;
  check_.Spawn("steering rebind check", CheckLoopAsync(check_.Token()));
}

asio::awaitable<void> SteeringSwitch::CheckLoopAsync(CancelToken stopping) {
  while (co_await clock_.Wait(kCheckPeriod, stopping)) Rebind();
}

void SteeringSwitch::Rebind() {
  if (!gate_.TryAcquire()) return;
  if (consent_.SteeringOn() && live_) (void)endpoint_.TryBind();
  gate_.Release();
}

asio::awaitable<void> SteeringSwitch::StopAsync(CancelToken cancel) {
  if (check_started_) co_await check_.Stop();
  std::optional<AsyncGate::Permit> permit = co_await gate_.EnterAsync(cancel);
  if (!permit) co_return;
  co_await endpoint_.UnbindAsync();
}

asio::awaitable<SteeringSetAckDto> SteeringSwitch::SetAsync(bool on, CancelToken cancel) {
  if (!offered_) co_return Answer(false, "not_offered", std::nullopt);
  std::optional<AsyncGate::Permit> permit = co_await gate_.EnterAsync(cancel);
  if (!permit) co_return Answer(false, "cancelled", std::nullopt);
  if (on) {
    const bool was_bound = endpoint_.IsBound();
    if (Result<void> bound = endpoint_.TryBind(); !bound) {
      co_return Answer(false, "unbindable", bound.error().message);
    }
    if (Result<void> saved = consent_.TrySetSteering(true); !saved) {
      // Only a binding this request made is undone.
      if (!was_bound) co_await endpoint_.UnbindAsync();
      co_return Answer(false, "unwritable", saved.error().message);
    }
    live_ = true;
    co_return Answer(true, std::nullopt, std::nullopt);
  }
  if (Result<void> saved = consent_.TrySetSteering(false); !saved) {
    co_return Answer(false, "unwritable", saved.error().message);
  }
  attachments_.EndAll();
  // A slow unbinding goes on by itself; the answer waits at most 5 s.
  Completion<Done> unbound(executor_);
  unbinding_.Spawn("steering unbind", [](SteeringEndpoint& endpoint, Completion<Done> unbound) -> asio::awaitable<void> {
    co_await endpoint.UnbindAsync();
    unbound.TrySet(Done{});
  }(endpoint_, unbound));
  {
    const TimeLimit limit = co_await TimeLimit::Start(clock_, kUnbindWait, cancel);
    (void)co_await unbound.Wait(limit.Token());
  }
  live_ = false;
  co_return Answer(true, std::nullopt, std::nullopt);
}

asio::awaitable<void> SteeringSwitch::HandleSetAsync(std::string text, std::shared_ptr<ControlConnection> connection,
                                                     CancelToken cancel) {
  SteeringSetAckDto ack;
  if (text == "on" || text == "off") {
    ack = co_await SetAsync(text == "on", std::move(cancel));
  } else {
    ack = Answer(false, "malformed", std::nullopt);
  }
  const LocalFrame frame = LocalFrame::Text(FrameType::kSteeringSetAck, WriteControlMessage(ack));
  (void)co_await connection->Write(frame);
}

}  // namespace drav
