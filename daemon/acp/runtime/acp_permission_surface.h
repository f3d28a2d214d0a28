#pragma once

// The human lane of a hosted ACP agent's blocking interactions. A tool
// permission prompt is shown to the local approval interfaces (through the
// permission prompt broker) and relayed to the server at the same time; the
// first answer decides, the other side is closed, and the decision goes to
// the permission decision log. Questions and forms go to the server alone.
//
// One surface per hosted agent; each request keeps its own state, so
// several prompts of one agent may wait at once. Loop-only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/contracts/launch_command_records.h"
#include "core/contracts/relay_records.h"
#include "core/control/permission_messages.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/runtimes/permission_prompts.h"

namespace drav {

// The server's side of a hosted agent's interactions.
class IAcpPermissionServer {
 public:
  virtual ~IAcpPermissionServer() = default;
  // Relays a request to the server and waits for its decision; hands the
  // server's request id to `on_request_id` once the server took the request.
  virtual boost::asio::awaitable<Result<AcpInteractionDecision>> RequestAsync(
      AcpInteractionRequest request, std::function<void(const std::string&)> on_request_id, CancelToken cancel) = 0;
  // Tells the server that a relayed request was answered elsewhere, once:
  // a wait of RequestAsync for it ends with `decision`, and its end sends
  // nothing more.
  virtual boost::asio::awaitable<Result<void>> ResolveAsync(std::string acp_session_id, std::string request_id,
                                                            AcpInteractionDecision decision) = 0;
};

class AcpPermissionSurface {
 public:
  struct Options {
    Shared<IPermissionPromptBroker> broker;
    std::string vendor;
    Shared<IAcpPermissionServer> server;
    Shared<IPermissionDecisionLog> log;
  };

  // `clock` stamps the pending record and the decision; it outlives the
  // surface.
  AcpPermissionSurface(Options options, const Clock& clock);

  // The decision for the interaction bridge, or the server lane's failure
  // ("cancelled" when `cancel` fired).
  boost::asio::awaitable<Result<AcpInteractionDecision>> RequestAsync(AcpInteractionRequest request,
                                                                      CancelToken cancel);

  // The record the local interfaces show, or none when it is over the
  // control socket's bounds.
  std::optional<PermissionPendingDto> BuildPending(const std::string& request_id,
                                                   const AcpInteractionRequest& request) const;
  void Record(const AcpInteractionRequest& request, std::string outcome, std::string source) const;

  // Exactly one option of `kind`, with an id that is not blank and that no
  // other option shares.
  static bool HasSingleAddressableOption(const std::vector<AcpInteractionOption>& options, std::string_view kind);
  static AcpInteractionDecision MapSettlement(const PermissionSettlement& settlement,
                                              const std::vector<AcpInteractionOption>& options);
  // The option that carries out an "allow". Without `prefer_always` an
  // "allow_always" option is never chosen: a one-time approval never grants
  // a lasting one.
  static const AcpInteractionOption* PickAllow(const std::vector<AcpInteractionOption>& options, bool prefer_always);
  static bool IsAffirmative(const std::optional<std::string>& outcome);
  static bool AsksToRemember(const PermissionSettlement& settlement);

 private:
  boost::asio::awaitable<void> ResolveServer(const PermissionSettlement& settlement,
                                             const AcpInteractionRequest& request,
                                             const AcpInteractionDecision& decision,
                                             const std::optional<std::string>& server_request_id) const;
  // Settles the local prompt with the server's answer, which wins the race.
  Result<AcpInteractionDecision> SettleServerAnswer(IPermissionPromptBroker& broker, const std::string& local_id,
                                                    const AcpInteractionRequest& request,
                                                    Result<AcpInteractionDecision> answer, CancelSource& linked) const;

  Options options_;
  const Clock& clock_;
};

// A launch's interaction route with its permission surface in front:
// permission prompts go through the surface, everything else to `inner`.
class AcpPermissionRoute final : public IAcpInteractionRoute {
 public:
  AcpPermissionRoute(Shared<IAcpInteractionRoute> inner, Shared<AcpPermissionSurface> surface)
      : inner_(std::move(inner)), surface_(std::move(surface)) {}
  boost::asio::awaitable<Result<AcpInteractionDecision>> RequestInteractionAsync(AcpInteractionRequest request,
                                                                               CancelToken cancel) override;
  void NotifyAutoApproval(const AcpAutoApprovalNotice& notice) override { inner_->NotifyAutoApproval(notice); }

 private:
  Shared<IAcpInteractionRoute> inner_;
  Shared<AcpPermissionSurface> surface_;
};

// Whether a launch may carry an ACP permission preset.
class AcpPermissionPresetPolicy {
 public:
  // The refusal text, or none when the preset (or its absence) is fine.
  static std::optional<std::string> RejectionReason(const LaunchAgentCommand& command);
};

}  // namespace drav
