// The connection's registration upkeep: heartbeat, capabilities, accounts.

#include "daemon/hub/registration_client.h"

#include <fmt/format.h>

#include "core/async/clock.h"
#include "core/async/event.h"
#include "core/async/spawn.h"
#include "daemon/config/daemon_config.h"
#include "daemon/hub/hub_payload.h"
#include "daemon/hub/server_connection.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUpdateCapabilitiesMethod = "DaemonUpdateCapabilities";
constexpr std::string_view kAccountsChangedMethod = "AccountsChanged";

}  // namespace

bool RegistrationClient::IsConnected() const {
  return connection_.hub().state() == signalr::HubConnectionState::kConnected;
}

asio::awaitable<Result<bool>> RegistrationClient::DaemonPingAsync(CancelToken cancel) {
  Result<std::string> answer = co_await connection_.calls().InvokeCancellable("DaemonPing", {}, std::move(cancel));
  if (!answer) co_return answer.error();
  // The answer is raw JSON text, so a boolean arrives as exactly one of these two words; anything
  // else is a protocol error.
  if (*answer == "true") co_return true;
  if (*answer == "false") co_return false;
  co_return Error::Make(signalr::HubReason::kProtocol, "DaemonPing answered neither true nor false");
}

// Compares the identity the connection was negotiated with against the credential as it resolves
// now. Without a negotiated identity there is nothing to compare, and the answer is false without
// resolving anything. A failed resolve is returned as an error, not as a change.
asio::awaitable<Result<bool>> RegistrationClient::CredentialChangedAsync(CancelToken cancel) {
  const std::optional<HubIdentity> negotiated = connection_.credentials().sign_in().Negotiated();
  const Shared<ICredentialSource> source = connection_.credentials().credential_source();
  if (!negotiated) co_return false;
  Result<CredentialState> state = co_await source->ResolveAsync(std::move(cancel));
  if (!state) co_return state.error();
  co_return HubIdentity::Changed(negotiated, *state);
}

// Stops the hub and waits for that no longer than kForceStopCap. It does not start the hub again
// itself, and it reports success even when the stop is still running.
asio::awaitable<Result<void>> RegistrationClient::ForceReconnectAsync() {
  // Shared with the background task, which may outlast this coroutine when the stop is slow; the
  // task holds the connection for the same reason.
  auto stopped = std::make_shared<Event>(connection_.calls().executor());
  Spawn(connection_.calls().executor(), "forced hub stop",
        [](std::shared_ptr<ServerConnection> connection, std::shared_ptr<Event> stopped) -> asio::awaitable<void> {
          co_await connection->hub().StopAsync();
          stopped->Set();
        }(connection_.shared_from_this(), stopped));
  TimeLimit limit = co_await TimeLimit::Start(connection_.calls().clock(), kForceStopCap, connection_.calls().stopping());
  // The wait ends without the event either at the cap or because the connection is stopping; only
  // the first is worth a log line.
  if (!co_await stopped->Wait(limit.Token()) && !connection_.calls().stopping().IsCancelled()) {
    connection_.calls().logger().Log(kLogForcedStopSlow, kForceStopCap.count());
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> RegistrationClient::ReRegisterAsync() {
  co_return co_await connection_.RegisterAndAcknowledgeAsync();
}

void RegistrationClient::RaiseSignInChanged() { connection_.RaiseSignInChanged(); }

std::optional<std::vector<std::string>> RegistrationClient::AdvertisedCapabilities() const {
  return CapabilityTokens(steering_allowed_, connection_.HasCompactSubscriber());
}

std::vector<std::string> RegistrationClient::AdvertisedHeadlessVendors() const {
  return headless_vendors_->HeadlessVendors();
}

DaemonCapabilitiesUpdate RegistrationClient::BuildCapabilitiesUpdate(
    const UnattendedAdvertisement& advertisement) const {
  // The update is cut from a complete DaemonConnect, so its values come through the same
  // configuration step as the rest of that message.
  DaemonConnect connect = ConfiguredDaemonConnect(config_,
                                                  DaemonConnectInputs{
                                                      .unattended_capabilities = advertisement.capabilities,
                                                      .headless_vendors = AdvertisedHeadlessVendors(),
                                                      .capabilities = AdvertisedCapabilities(),
                                                  });
  return CapabilitiesUpdateOf(connect);
}

asio::awaitable<Result<bool>> RegistrationClient::TryUpdateCapabilitiesAsync() {
  // The permit is of no use after the update here, so it is dropped with this local when the call
  // returns.
  std::optional<AsyncGate::Permit> held;
  co_return co_await UpdateCapabilitiesAsync(held);
}

// True means the server applied the update, and false that it did not, which
// AdvertiseCapabilitiesAsync answers with a registration. An error means neither: the lock was not
// obtained, the update could not be encoded or the connection is stopping. The permit is left in
// held, so the caller decides how long the registration lock lasts.
asio::awaitable<Result<bool>> RegistrationClient::UpdateCapabilitiesAsync(std::optional<AsyncGate::Permit>& held) {
  const std::string connection_id = connection_.CurrentConnectionId().value_or("");
  // Remembers the connection on which the server did not know the method. A new connection has
  // another id, so the method is tried again there.
  if (lacks_capability_update_ == connection_id) co_return false;
  held = co_await connection_.registration_lock().EnterAsync(connection_.calls().stopping());
  if (!held) co_return Error::Cancelled();
  // Read after the lock is taken, so a call that had to wait sends the current advertisement. The
  // same snapshot is used for the codex notes below, even if the live one changes while the answer
  // is awaited.
  const std::shared_ptr<const UnattendedAdvertisement> advertisement = config_.live().Advertisement();
  const UnattendedAdvertisement empty;
  Result<std::string> argument = hub_payload::Arg(BuildCapabilitiesUpdate(advertisement ? *advertisement : empty));
  if (!argument) co_return argument.error();
  TimeLimit limit = co_await TimeLimit::Start(connection_.calls().clock(), config_.hub.capabilities_update_answer_limit,
                                              connection_.calls().stopping());
  Result<std::string> answer = co_await connection_.calls().InvokeCancellable(std::string(kUpdateCapabilitiesMethod),
                                                                              {std::move(*argument)}, limit.Token());
  if (!answer) {
    if (IsUnknownHubMethod(answer.error(), kUpdateCapabilitiesMethod)) {
      // An unknown method is an expected reply, so it is neither logged nor counted as a failed
      // codex registration.
      lacks_capability_update_ = connection_id;
      co_return false;
    }
    // Returned as an error and not as false, so that no registration is started while the
    // connection is stopping.
    if (connection_.calls().stopping().IsCancelled()) co_return answer.error();
    // An error completion or a silent server leaves what it advertises as it
    // was: only a registration is sure to carry the update.
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(config_.hub.capabilities_update_answer_limit);
    const std::string reason =
        limit.Expired() ? fmt::format("no answer within {} ms", waited.count()) : answer.error().message;
    connection_.calls().logger().Log(kLogCapabilitiesUpdateNotApplied, reason);
    CodexRegistrationFailed(advertisement);
    co_return false;
  }
  auto reply = json::Read<std::optional<DaemonCapabilitiesUpdateResponse>>(*answer, connection_.calls().payload_options());
  // An unreadable answer, a null one and one with applied unset all count as not applied. The
  // codex part is acknowledged only after this check.
  if (!reply || !*reply || !(*reply)->applied) co_return false;
  AcknowledgeCodex(advertisement);
  co_return true;
}

asio::awaitable<Result<void>> RegistrationClient::AdvertiseCapabilitiesAsync() {
  std::optional<AsyncGate::Permit> held;
  // An error ends the attempt here; only a plain false goes on to a full registration.
  Result<bool> applied = co_await UpdateCapabilitiesAsync(held);
  if (!applied) co_return applied.error();
  if (*applied) co_return Result<void>();
  // The lock goes on to the registration: an update already waiting for it
  // would otherwise go between, and its own registration would follow this
  // one at once, two for one decision.
  if (held) co_return co_await connection_.RegisterAndAcknowledgeAsync(std::move(*held));
  // Reached when the update returned before taking the lock, as it does on a connection known to
  // lack the method, so there is no permit to hand on.
  co_return co_await connection_.RegisterAndAcknowledgeAsync();
}

asio::awaitable<void> RegistrationClient::AccountsChangedAsync(AccountsSnapshotDto snapshot) {
  // While the connection is not ready the snapshot is dropped, not queued.
  // SendAccountsChangedSinceConnectAsync can make up for it, as it compares the current accounts
  // with those already sent.
  if (!connection_.Ready()) co_return;
  Result<std::string> argument = hub_payload::Arg(snapshot);
  // An encoding failure becomes the send result, so both kinds of failure end in the one log line
  // below.
  Result<void> sent = argument ? co_await connection_.hub().SendAsync(std::string(kAccountsChangedMethod),
                                                                      {std::move(*argument)})
                               : Result<void>(argument.error());
  if (!sent) connection_.calls().LogWithError(kLogAccountsChangedFailed, sent.error(), {});
}

asio::awaitable<void> RegistrationClient::SendAccountsChangedSinceConnectAsync() {
  std::optional<AccountsSnapshotDto> current = agents_.Accounts();
  if (!current) co_return;
  // Nothing is sent when the accounts equal those already sent; with none sent yet, the current
  // ones go out.
  if (connection_.sent_accounts() && *connection_.sent_accounts() == *current) co_return;
  co_await AccountsChangedAsync(std::move(*current));
}

void RegistrationClient::CodexRegistrationFailed(
    const std::shared_ptr<const UnattendedAdvertisement>& advertisement) {
  // The status is pulsed only when the live configuration returns true for this codex value;
  // without an advertisement nothing is noted. AcknowledgeCodex works the same way for an applied
  // update.
  if (advertisement && config_.live().CodexRegistrationFailed(advertisement->codex)) status_.Pulse();
}

void RegistrationClient::AcknowledgeCodex(const std::shared_ptr<const UnattendedAdvertisement>& advertisement) {
  if (advertisement && config_.live().AcknowledgeCodex(advertisement->codex)) status_.Pulse();
}

}  // namespace drav
