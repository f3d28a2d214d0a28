/*
 * Turns a request for a credential into a bearer or a reason why there is none. The resolving
 * source picks a concrete source on first use, from the server's provider and the machine
 * settings, and hands each resolve and rotate on to it. A state without a bearer is still a
 * successful Result; an error means that the lookup itself failed.
 */
#include "core/auth/credential_sources.h"

#include "core/base/ascii_text.h"

namespace drav {
namespace {

// A server without profiles gets a default ProfileContext, and its Name() then says which stored
// tokens are used.
ProfileContext ProfilesOf(const BrindavalServer& server) { return server.Profiles().value_or(ProfileContext{}); }

}  // namespace

boost::asio::awaitable<Result<CredentialState>> TokenStoreCredentials::ResolveAsync(CancelToken cancel) {
  Result<TokenResolution> resolution = co_await tokens_->GetValidTokensForServerAsync(profile_, server_url_, cancel);
  if (!resolution) co_return resolution.error();
  CredentialState state;
  state.status = resolution->status;
  // The bearer is filled in only for kOk. With another status the caller still gets the status and
  // the full resolution, but nothing to send.
  if (resolution->status == AuthStatus::kOk && resolution->tokens) state.bearer = resolution->tokens->access_token;
  // Moved last, since the lines above still read from it.
  state.resolution = std::move(*resolution);
  co_return state;
}

boost::asio::awaitable<Result<CredentialState>> TokenStoreCredentials::RotateAsync(
    std::optional<std::string> rejected_bearer, CancelToken cancel) {
  // Without a rejected bearer there is nothing to recover from, so this becomes a plain resolve.
  if (!rejected_bearer) co_return co_await ResolveAsync(std::move(cancel));
  auto recovered = co_await tokens_->RecoverForServerAsync(profile_, server_url_, *rejected_bearer, cancel);
  if (!recovered) co_return recovered.error();
  CredentialState state;
  // An empty recovery is not an error: the caller gets kExpired and no bearer.
  if (*recovered) {
    state.bearer = (*recovered)->access_token;
    state.status = AuthStatus::kOk;
  } else {
    state.status = AuthStatus::kExpired;
  }
  co_return state;
}

boost::asio::awaitable<Result<CredentialState>> ResolvingCredentialSource::Unusable::ResolveAsync(CancelToken) {
  co_return CredentialState{std::nullopt, AuthStatus::kNotAuthenticated, std::nullopt, problem_};
}

boost::asio::awaitable<Result<CredentialState>> ResolvingCredentialSource::Unusable::RotateAsync(
    std::optional<std::string>, CancelToken) {
  co_return CredentialState{std::nullopt, AuthStatus::kNotAuthenticated, std::nullopt, problem_};
}

ResolvingCredentialSource::ResolvingCredentialSource(std::shared_ptr<const BrindavalServer> server,
                                                     std::shared_ptr<TokenStore> tokens,
                                                     std::shared_ptr<const WorkOSClient> workos,
                                                     std::shared_ptr<AuthProviderDiscovery> discovery,
                                                     std::shared_ptr<MachineTokenProvider> minter,
                                                     MachineAuth machine)
    : server_(std::move(server)),
      tokens_(std::move(tokens)),
      workos_(std::move(workos)),
      discovery_(std::move(discovery)),
      minter_(std::move(minter)),
      machine_(std::move(machine)) {}

boost::asio::awaitable<Result<CredentialState>> ResolvingCredentialSource::ResolveAsync(CancelToken cancel) {
  auto chosen = co_await ChooseAsync(cancel);
  if (!chosen) co_return chosen.error();
  // The local `chosen` shares ownership of the source, so the source stays alive until the awaited
  // call is done.
  co_return co_await (*chosen)->ResolveAsync(std::move(cancel));
}

boost::asio::awaitable<Result<CredentialState>> ResolvingCredentialSource::RotateAsync(
    std::optional<std::string> rejected_bearer, CancelToken cancel) {
  auto chosen = co_await ChooseAsync(cancel);
  if (!chosen) co_return chosen.error();
  co_return co_await (*chosen)->RotateAsync(std::move(rejected_bearer), std::move(cancel));
}

boost::asio::awaitable<Result<std::shared_ptr<ICredentialSource>>> ResolvingCredentialSource::ChooseAsync(
    CancelToken cancel) {
  // Checked on every call, before the remembered choice.
  if (server_->Profiles() && server_->Profiles()->resolved.SendsNoBearer()) {
    co_return std::shared_ptr<ICredentialSource>(no_credentials_);
  }
  if (std::shared_ptr<ICredentialSource> chosen = chosen_.load(std::memory_order_acquire)) co_return chosen;
  auto picked = co_await PickAsync(cancel);
  if (!picked) co_return picked.error();
  // Returned without being stored in chosen_, so a provider that becomes known later can still
  // change the choice.
  if (!*picked) co_return std::shared_ptr<ICredentialSource>(no_credentials_);
  std::shared_ptr<ICredentialSource> expected;
  // Two first calls may both get this far, as nothing is locked while they pick. The one that
  // stores first wins; for the other the exchange fails, loads the winner into `expected`, and its
  // own pick is dropped. All callers thus share one source.
  if (!chosen_.compare_exchange_strong(expected, **picked, std::memory_order_acq_rel)) co_return expected;
  co_return **picked;
}

boost::asio::awaitable<Result<std::optional<std::shared_ptr<ICredentialSource>>>> ResolvingCredentialSource::PickAsync(
    CancelToken cancel) {
  const ConfigRoot root(server_->ConfigRoot().string());
  const ProfileContext profiles = ProfilesOf(*server_);
  Result<std::string> provider = co_await discovery_->DiscoverAsync(server_->Url(), root, profiles, *tokens_, cancel);
  if (!provider) co_return provider.error();
  if (*provider == kNoAuthProvider) co_return std::nullopt;
  // Stored tokens are used only when both values are unset. With an id but no secret the test
  // fails, and TryRead below decides between machine credentials and Unusable.
  if (MachineAuth::Presence(machine_.client_id) == "unset" && MachineAuth::Presence(machine_.client_secret) == "unset") {
    co_return std::shared_ptr<ICredentialSource>(
        std::make_shared<TokenStoreCredentials>(tokens_, profiles.Name(), server_->Url()));
  }
  auto [credential, problem] = machine_.TryRead();
  if (!credential) {
    co_return std::shared_ptr<ICredentialSource>(std::make_shared<Unusable>(problem.value_or("")));
  }
  // Asked only on the machine path, and often answered from memory, because the fetch for the
  // provider recorded both. The URL is fixed in the source built here, so it stays the same for as
  // long as that source is remembered.
  std::optional<std::string> token_url = co_await discovery_->MachineTokenUrlAsync(server_->Url(), root, cancel);
  co_return std::shared_ptr<ICredentialSource>(
      std::make_shared<MachineCredentials>(minter_, workos_, std::move(*credential), std::move(token_url)));
}

}  // namespace drav
