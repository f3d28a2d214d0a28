#include "core/http/credentials.h"

namespace drav {

std::string_view AuthStatusName(AuthStatus status) {
  switch (status) {
    case AuthStatus::kOk: return "Ok";
    case AuthStatus::kNoAuthRequired: return "NoAuthRequired";
    case AuthStatus::kExpired: return "Expired";
    case AuthStatus::kNotAuthenticated: return "NotAuthenticated";
    case AuthStatus::kWrongServer: return "WrongServer";
    case AuthStatus::kUnusableServerUrl: return "UnusableServerUrl";
  }
  return "Unknown";
}

boost::asio::awaitable<Result<CredentialState>> NoCredentials::ResolveAsync(CancelToken) {
  co_return CredentialState{};
}

boost::asio::awaitable<Result<CredentialState>> NoCredentials::RotateAsync(std::optional<std::string>, CancelToken) {
  co_return CredentialState{};
}

}  // namespace drav
