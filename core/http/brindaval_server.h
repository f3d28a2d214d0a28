#pragma once

// How components get a server client: the configured server (classified once
// as usable or not), the outcome of getting an authenticated client, and the
// two ways of getting one.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/shared.h"
#include "core/config/local_state.h"
#include "core/config/profile_resolution.h"
#include "core/http/credentials.h"
#include "core/http/http_client_name.h"
#include "core/http/http_handler.h"

namespace drav {

inline constexpr HttpClientName kBackgroundClientName = HttpClientName::kBackground;
inline constexpr std::string_view kMissingSchemeProblem =
    "server_url is missing a scheme. Run: drav config set server_url https://<host>";

// The configured server URL. `refusal` and `is_local_installation` come from
// the configuration's local-destination classification of the URL, fixed
// when the server is built. The profile context and the local-installation
// root are kept for the handlers built over this server.
class BrindavalServer {
 public:
  BrindavalServer(std::optional<std::string> url, std::filesystem::path config_root,
                  std::optional<std::string> refusal = std::nullopt, bool is_local_installation = false,
                  std::optional<ProfileContext> profiles = std::nullopt,
                  std::optional<drav::LocalRoot> local_root = std::nullopt);

  const std::string& Url() const { return url_; }  // without trailing "/"; "" when none was given
  const std::filesystem::path& ConfigRoot() const { return config_root_; }
  const std::optional<std::string>& Refusal() const { return refusal_; }
  bool IsLocalInstallation() const { return is_local_installation_; }
  const std::optional<ProfileContext>& Profiles() const { return profiles_; }
  const std::optional<drav::LocalRoot>& LocalRoot() const { return local_root_; }
  bool Usable() const { return !refusal_ && acceptable_; }

 private:
  std::string url_;
  std::filesystem::path config_root_;
  std::optional<std::string> refusal_;
  bool is_local_installation_;
  bool acceptable_;
  std::optional<ProfileContext> profiles_;
  std::optional<drav::LocalRoot> local_root_;
};

struct AuthAttempt {
  HttpClient client;
  AuthStatus status = AuthStatus::kNotAuthenticated;
  std::optional<std::string> problem;
  std::optional<std::string> issued_server_url;

  bool Usable() const { return status == AuthStatus::kOk || status == AuthStatus::kNoAuthRequired; }
  // The four fields and Usable, for logs.
  std::string ToString() const;
  bool operator==(const AuthAttempt&) const = default;
};

// Makes the named clients (each one's handler chain is the factory's).
class HttpClientFactory {
 public:
  virtual ~HttpClientFactory() = default;
  virtual HttpClient Make(HttpClientName name) = 0;
};

class IBrindavalHttpClient {
 public:
  virtual ~IBrindavalHttpClient() = default;
  // Never fails for an unusable server: that is reported as UnusableServerUrl.
  virtual boost::asio::awaitable<Result<AuthAttempt>> AttemptAsync(HttpClientName name, CancelToken cancel) = 0;
  // The background client, at once, without resolving credentials.
  virtual HttpClient ForBackground() = 0;
};

class BrindavalHttpClient final : public IBrindavalHttpClient {
 public:
  BrindavalHttpClient(Shared<HttpClientFactory> factory, Shared<ICredentialSource> credentials,
                      std::shared_ptr<const BrindavalServer> server)
      : factory_(std::move(factory)), credentials_(std::move(credentials)), server_(std::move(server)) {}

  boost::asio::awaitable<Result<AuthAttempt>> AttemptAsync(HttpClientName name, CancelToken cancel) override;
  HttpClient ForBackground() override { return factory_->Make(kBackgroundClientName); }

 private:
  Shared<HttpClientFactory> factory_;
  Shared<ICredentialSource> credentials_;
  std::shared_ptr<const BrindavalServer> server_;
};

}  // namespace drav
