#include "daemon/hub/hub_identity.h"

#include "core/base/url_mask.h"
#include "core/http/jwt_claims.h"

namespace drav {

std::optional<HubIdentity> HubIdentity::Of(const CredentialState& state) {
  if (state.status != AuthStatus::kOk || !state.resolution || !state.resolution->tokens) return std::nullopt;
  const StoredTokens& tokens = *state.resolution->tokens;
  std::optional<std::string> subject = Subject(tokens.access_token);
  return HubIdentity{.account = subject ? std::move(*subject) : tokens.github_username,
                     .server = tokens.server_url,
                     .provider = tokens.provider};
}

std::optional<std::string> HubIdentity::Subject(std::string_view bearer) {
  return JwtClaims::TryGetString(bearer, "sub");
}

bool HubIdentity::Differs(const HubIdentity& a, const HubIdentity& b) {
  if (a.account != b.account || a.provider != b.provider) return true;
  return a.server && b.server && *a.server != *b.server;
}

bool HubIdentity::Changed(const std::optional<HubIdentity>& negotiated, const CredentialState& state) {
  if (!negotiated) return false;
  if (state.status != AuthStatus::kOk) {
    return state.status == AuthStatus::kNotAuthenticated || state.status == AuthStatus::kWrongServer;
  }
  const std::optional<HubIdentity> current = Of(state);
  return current && Differs(*current, *negotiated);
}

void HubSignInTracker::OfferPending(const std::optional<HubIdentity>& identity) {
  if (!identity) return;
  std::shared_ptr<const HubIdentity> expected;
  pending_.compare_exchange_strong(expected, std::make_shared<const HubIdentity>(*identity));
}

std::optional<HubIdentity> HubSignInTracker::Pending() const {
  std::shared_ptr<const HubIdentity> pending = pending_.load();
  return pending ? std::optional<HubIdentity>(*pending) : std::nullopt;
}

std::optional<HubIdentity> HubSignInTracker::Negotiated() const {
  std::shared_ptr<const HubIdentity> negotiated = negotiated_.load();
  return negotiated ? std::optional<HubIdentity>(*negotiated) : std::nullopt;
}

bool HubSignInTracker::Commit() {
  std::shared_ptr<const HubIdentity> pending = pending_.load();
  std::shared_ptr<const HubIdentity> previous = negotiated_.exchange(pending);
  if (!previous) return false;
  return !pending || HubIdentity::Differs(*pending, *previous);
}

void HubSignInTracker::LogSignInUnavailable(const CredentialState& state) {
  if (state.status == AuthStatus::kNoAuthRequired) return;
  const std::string issued_by = state.resolution && state.resolution->issued_server_url
                                    ? *state.resolution->issued_server_url
                                    : std::string("unknown");
  const std::string problem = state.problem.value_or("");
  auto key = std::make_shared<const std::string>(std::string(AuthStatusName(state.status)) + "|" + issued_by + "|" +
                                                 problem);
  std::shared_ptr<const std::string> previous = last_problem_key_.exchange(key);
  if (previous && *previous == *key) return;
  const std::string server = MaskUrlForLog(server_url_);
  if (!problem.empty()) {
    logger_.Log(kLogHubCredentialProblem, server, problem);
  } else if (state.status == AuthStatus::kWrongServer) {
    // Placeholders fill in order: the server appears twice.
    logger_.Log(kLogHubTokenFromAnotherServer, server, MaskUrlForLog(issued_by), server);
  } else {
    logger_.Log(kLogHubNoSignIn, server, AuthStatusName(state.status));
  }
}

}  // namespace drav
