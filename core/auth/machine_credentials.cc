/*
 * Mints machine tokens and shares the latest one among all callers through a single slot. Reading
 * the slot takes no lock, while minting and replacing go through the gate, so callers that find it
 * empty together cause one mint. MachineCredentials puts the result into the form that credential
 * sources return.
 */
#include "core/auth/machine_credentials.h"

namespace drav {

std::optional<std::string> MachineTokenProvider::Reusable(const std::shared_ptr<const CachedToken>& cached,
                                                          const MachineCredential& credential,
                                                          const std::string& token_url, const Clock& clock) {
  if (!cached) return std::nullopt;
  // The slot holds one token, so one minted for another client or at another URL is no match and
  // is replaced by the next mint.
  if (cached->client_id != credential.client_id || cached->token_url != token_url) return std::nullopt;
  // The margin retires a token before it expires, so that it does not run out on the way to the
  // server. At exactly expiry minus margin it is no longer reused.
  if (clock.UtcNow() < cached->expiry - kMachineTokenReuseMargin) return cached->token;
  return std::nullopt;
}

boost::asio::awaitable<Result<MachineTokenResult>> MachineTokenProvider::GetTokenAsync(
    const WorkOSClient& workos, MachineCredential credential, std::optional<std::string> rejected,
    CancelToken cancel, std::optional<std::string> advertised) {
  auto [token_url, problem] = machine_.TryResolveTokenUrl(advertised);
  if (!token_url) co_return MachineTokenResult{std::nullopt, std::move(problem)};
  // A caller with a rejected token skips this shortcut, since the slot may still hold that very
  // token.
  if (!rejected) {
    if (auto token = Reusable(Slot(), credential, *token_url, clock_)) co_return MachineTokenResult{token, {}};
  }
  std::optional<AsyncGate::Permit> permit = co_await gate_.EnterAsync(cancel);
  if (!permit) co_return Error::Cancelled();
  // Another caller may have minted, or rotated, while this one waited.
  std::shared_ptr<const CachedToken> cached = Slot();
  // Cleared only if the slot still holds the rejected token. If A was rejected for two callers and
  // the first has already put B in the slot, the second finds B, keeps it and returns it without
  // another mint.
  if (rejected && cached && cached->token == *rejected) {
    cached.reset();
    slot_.store(nullptr, std::memory_order_release);
  }
  if (auto token = Reusable(cached, credential, *token_url, clock_)) co_return MachineTokenResult{token, {}};
  Result<MachineTokenMint> mint = co_await workos.MintAsync(credential, *token_url, cancel);
  if (!mint) co_return mint.error();
  if (!mint->access_token) co_return MachineTokenResult{std::nullopt, std::move(mint->problem)};
  // An expires_in of 3600 sets the expiry an hour from now; zero or a negative number gives the
  // default lifetime instead of a token that is already expired.
  const std::chrono::seconds lifetime =
      mint->expires_in > 0 ? std::chrono::seconds(mint->expires_in) : kMachineTokenDefaultLifetime;
  slot_.store(std::make_shared<const CachedToken>(
                  CachedToken{*mint->access_token, credential.client_id, *token_url, clock_.UtcNow() + lifetime}),
              std::memory_order_release);
  co_return MachineTokenResult{std::move(mint->access_token), {}};
}

std::ostream& operator<<(std::ostream& out, const MachineTokenProvider::CachedToken& cached) {
  // Prints whether a token is present and not its text, so that logging the cache does not reveal
  // it.
  return out << "CachedToken { Token = " << MachineAuth::Presence(cached.token) << ", ClientId = " << cached.client_id
             << ", TokenUrl = " << cached.token_url << " }";
}

boost::asio::awaitable<Result<CredentialState>> MachineCredentials::ResolveAsync(CancelToken cancel) {
  return MintAsync(std::nullopt, std::move(cancel));
}

boost::asio::awaitable<Result<CredentialState>> MachineCredentials::RotateAsync(
    std::optional<std::string> rejected_bearer, CancelToken cancel) {
  return MintAsync(std::move(rejected_bearer), std::move(cancel));
}

boost::asio::awaitable<Result<CredentialState>> MachineCredentials::MintAsync(std::optional<std::string> rejected,
                                                                              CancelToken cancel) {
  Result<MachineTokenResult> result =
      co_await provider_->GetTokenAsync(*workos_, credential_, std::move(rejected), cancel, advertised_token_url_);
  if (!result) co_return result.error();
  CredentialState state;
  if (result->token) {
    state.bearer = std::move(result->token);
    state.status = AuthStatus::kOk;
  } else {
    state.status = AuthStatus::kNotAuthenticated;
    state.problem = std::move(result->problem);
  }
  co_return state;
}

}  // namespace drav
