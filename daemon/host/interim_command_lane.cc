#include "daemon/host/interim_command_lane.h"

#include <stdexcept>

#include "core/auth/credential_sources.h"
#include "daemon/config/daemon_config.h"

namespace drav {

namespace asio = boost::asio;

std::shared_ptr<InterimCommandLane> InterimCommandLane::Bind(asio::any_io_executor executor,
                                                             ServerConnection& connection,
                                                             const DaemonConfig& config,
                                                             std::shared_ptr<ServiceCollection> services,
                                                             const Clock& clock) {
  if (!config.daemon_epoch) throw std::logic_error("the command lane needs the daemon epoch");
  auto lane = std::make_shared<InterimCommandLane>(executor);
  std::weak_ptr<ServerConnection> weak = connection.weak_from_this();
  lane->processor_ = std::make_shared<SequencedCommandProcessor>(
      executor, SequencedProcessorOptions{
                    .epoch = *config.daemon_epoch,
                    .liveness = [](const std::string&) { return AgentLiveness::kNotFound; },
                    .send_ack =
                        [weak](const CommandAck& ack) {
                          if (auto connection = weak.lock()) connection->CommandAckAsync(ack);
                        },
                    .send_rejection =
                        [weak](const CommandRejected& rejection) {
                          if (auto connection = weak.lock()) connection->CommandRejectedAsync(rejection);
                        },
                });
  std::weak_ptr<SequencedCommandProcessor> processor = lane->processor_;
  connection.OnLaunchAgent([processor](LaunchAgentCommand command) -> asio::awaitable<void> {
    auto lane = processor.lock();
    if (!lane) co_return;
    const std::string agent_id = command.agent_id.value_or("");
    if (command.epoch && command.seq && command.command_id) {
      lane->Submit(SequencedItem{.epoch = *command.epoch,
                                 .command_id = *command.command_id,
                                 .agent_id = agent_id,
                                 .seq = *command.seq,
                                 .kind = UnsequencedKind::kLaunch},
                   [agent_id]() -> asio::awaitable<CommandOutcome> {
                     co_return CommandOutcome{.kind = CommandOutcomeKind::kLaunchRejected,
                                              .agent_id = agent_id,
                                              .reject_reason = CommandRejectedReason::kSemantic};
                   });
    } else {
      lane->SubmitUnsequenced(UnsequencedItem{.agent_id = agent_id, .payload_key = "launch",
                                              .kind = UnsequencedKind::kLaunch});
    }
  });
  connection.OnStopAgentV2([processor](StopAgentV2 command) -> asio::awaitable<void> {
    auto lane = processor.lock();
    if (!lane) co_return;
    const std::string agent_id = command.agent_id;
    lane->Submit(SequencedItem{.epoch = command.epoch,
                               .command_id = command.command_id,
                               .agent_id = agent_id,
                               .seq = command.seq,
                               .kind = UnsequencedKind::kStop},
                 [agent_id]() -> asio::awaitable<CommandOutcome> {
                   co_return CommandOutcome{.kind = CommandOutcomeKind::kStopExecuted, .agent_id = agent_id};
                 });
  });
  connection.OnStopAgent([processor](std::string agent_id) -> asio::awaitable<void> {
    if (auto lane = processor.lock()) {
      lane->SubmitUnsequenced(
          UnsequencedItem{.agent_id = std::move(agent_id), .payload_key = "stop", .kind = UnsequencedKind::kStop});
    }
    co_return;
  });
  connection.OnAckProcessedPrefix([processor](const AckProcessedPrefix& prefix) {
    if (auto lane = processor.lock()) lane->AckPrefix(prefix.epoch, prefix.up_to_seq);
  });
  RegistrationProviders& providers = connection.providers();
  providers.epoch = [epoch = *config.daemon_epoch] { return std::optional<std::string>(epoch); };
  providers.highest_accepted_seq = [processor]() -> std::optional<int64_t> {
    if (auto lane = processor.lock()) return lane->HighestAcceptedSeq();
    return std::nullopt;
  };
  providers.last_processed_seq = [processor]() -> std::optional<int64_t> {
    if (auto lane = processor.lock()) return lane->LastProcessedSeq();
    return std::nullopt;
  };
  lane->processor_->Start();
  lane->processor_->MarkReady();
  lane->connection_ = connection.shared_from_this();
  lane->heartbeat_ = std::make_unique<DaemonHeartbeatLoop>(executor, *lane->connection_, clock);
  lane->tasks_.Spawn("hub heartbeat", lane->heartbeat_->RunAsync(lane->tasks_.Token()));
  if (services && services->Contains<ICredentialSource>() && services->Contains<TokenStore>() &&
      config.profiles.has_value()) {
    lane->tasks_.Spawn("token refresh", RefreshTokensAsync(lane.get(), std::move(services), config.profiles->Name(), clock,
                                                           lane->tasks_.Token()));
  }
  return lane;
}

asio::awaitable<void> InterimCommandLane::RefreshTokensAsync(InterimCommandLane* lane,
                                                             std::shared_ptr<ServiceCollection> services,
                                                             std::string profile, const Clock& clock,
                                                             CancelToken stopping) {
  // Only a daemon that signs in with the profile's stored tokens has a
  // token to refresh.
  auto resolving = std::dynamic_pointer_cast<ResolvingCredentialSource>(services->Get<ICredentialSource>());
  if (!resolving) co_return;
  Result<std::shared_ptr<ICredentialSource>> chosen = co_await resolving->ChooseAsync(stopping);
  if (!chosen || !std::dynamic_pointer_cast<TokenStoreCredentials>(*chosen)) co_return;
  lane->refresh_port_ = std::make_unique<TokenStoreRefreshPort>(services->Get<TokenStore>(), std::move(profile));
  lane->token_refresh_ = std::make_unique<TokenRefreshLoop>(*lane->refresh_port_, clock);
  co_await lane->token_refresh_->RunAsync(stopping);
}

asio::awaitable<void> InterimCommandLane::DisposeAsync() {
  co_await tasks_.Stop();
  co_await processor_->DisposeAsync();
}

}  // namespace drav
