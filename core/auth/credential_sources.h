#pragma once

// The credential sources behind every server call: the profile's stored
// sign-in tokens, and the source that chooses, once per process, between no
// credentials, machine credentials and the stored tokens.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/auth/auth_provider_discovery.h"
#include "core/auth/machine_credentials.h"
#include "core/auth/token_store.h"
#include "core/base/shared.h"
#include "core/http/brindaval_server.h"
#include "core/http/credentials.h"
#include "core/http/machine_auth.h"

namespace drav {

class TokenStoreCredentials final : public ICredentialSource {
 public:
  TokenStoreCredentials(std::shared_ptr<TokenStore> tokens, std::string profile, std::string server_url)
      : tokens_(std::move(tokens)), profile_(std::move(profile)), server_url_(std::move(server_url)) {}

  boost::asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string> rejected_bearer,
                                                              CancelToken cancel) override;

 private:
  std::shared_ptr<TokenStore> tokens_;
  std::string profile_;
  std::string server_url_;
};

class ResolvingCredentialSource final : public ICredentialSource {
 public:
  // Every answer is NotAuthenticated with the problem: half-set machine
  // variables never fall back to stored tokens.
  class Unusable final : public ICredentialSource {
   public:
    explicit Unusable(std::string problem) : problem_(std::move(problem)) {}
    boost::asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken cancel) override;
    boost::asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string> rejected_bearer,
                                                                CancelToken cancel) override;

   private:
    std::string problem_;
  };

  ResolvingCredentialSource(std::shared_ptr<const BrindavalServer> server, std::shared_ptr<TokenStore> tokens,
                            std::shared_ptr<const WorkOSClient> workos,
                            std::shared_ptr<AuthProviderDiscovery> discovery,
                            std::shared_ptr<MachineTokenProvider> minter, MachineAuth machine);

  boost::asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string> rejected_bearer,
                                                              CancelToken cancel) override;

  // The source every call of this process delegates to; no credentials are
  // chosen afresh each time.
  boost::asio::awaitable<Result<std::shared_ptr<ICredentialSource>>> ChooseAsync(CancelToken cancel);

 private:
  // The source the server's sign-in asks for; none when the server takes no
  // bearer (its provider is "None"), which is not remembered, so the next
  // call asks again.
  boost::asio::awaitable<Result<std::optional<std::shared_ptr<ICredentialSource>>>> PickAsync(CancelToken cancel);

  std::shared_ptr<const BrindavalServer> server_;
  std::shared_ptr<TokenStore> tokens_;
  std::shared_ptr<const WorkOSClient> workos_;
  std::shared_ptr<AuthProviderDiscovery> discovery_;
  std::shared_ptr<MachineTokenProvider> minter_;
  MachineAuth machine_;
  // What a call gets while the server takes no bearer.
  const Shared<NoCredentials> no_credentials_ = MakeShared<NoCredentials>();
  std::atomic<std::shared_ptr<ICredentialSource>> chosen_;
};

}  // namespace drav
