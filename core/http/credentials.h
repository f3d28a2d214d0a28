#pragma once

// Where every server call gets its bearer: the credential source contract,
// the answer each source gives, and the source without credentials.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/contracts/sign_in_records.h"
#include "core/http/http_message.h"

namespace drav {

enum class AuthStatus {
  kOk = 0,
  kNoAuthRequired = 1,
  kExpired = 2,
  kNotAuthenticated = 3,
  kWrongServer = 4,
  kUnusableServerUrl = 5,
};

std::string_view AuthStatusName(AuthStatus status);  // "Ok", "NoAuthRequired", ...

// The answer of a stored-token lookup for a server.
struct TokenResolution {
  std::optional<StoredTokens> tokens;  // present only with kOk
  AuthStatus status = AuthStatus::kNotAuthenticated;
  std::optional<std::string> issued_server_url;
  std::optional<std::string> profile_name;
  bool operator==(const TokenResolution&) const = default;
};

struct CredentialState {
  std::optional<std::string> bearer;  // none: no Authorization header is sent
  AuthStatus status = AuthStatus::kNoAuthRequired;
  std::optional<TokenResolution> resolution;
  std::optional<std::string> problem;
  bool operator==(const CredentialState&) const = default;
};

class ICredentialSource {
 public:
  virtual ~ICredentialSource() = default;
  // The credentials to use now.
  virtual boost::asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken cancel) = 0;
  // Replacement credentials after the server refused `rejected_bearer`.
  virtual boost::asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string> rejected_bearer,
                                                                      CancelToken cancel) = 0;
};

// The source of a server that takes no bearer: no bearer, NoAuthRequired,
// for both operations. It has no state, so every holder may make its own.
class NoCredentials final : public ICredentialSource {
 public:
  boost::asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string> rejected_bearer,
                                                              CancelToken cancel) override;
};

}  // namespace drav
