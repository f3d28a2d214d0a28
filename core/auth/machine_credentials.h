#pragma once

// Machine sign-in: the process-wide cache of one machine token, minted
// through the client-credentials grant and refreshed before it runs out,
// with at most one mint in flight; and the credential source that presents
// that token to one server.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/auth/workos_client.h"
#include "core/http/credentials.h"
#include "core/http/machine_auth.h"

namespace drav {

// A token with no reported lifetime is trusted this long.
inline constexpr std::chrono::seconds kMachineTokenDefaultLifetime{300};
// A token is handed out only while more than this much of its life remains.
inline constexpr std::chrono::seconds kMachineTokenReuseMargin{60};

struct MachineTokenResult {
  std::optional<std::string> token;    // on success
  std::optional<std::string> problem;  // otherwise
};

class MachineTokenProvider {
 public:
  struct CachedToken {
    std::string token;
    std::string client_id;
    std::string token_url;
    std::chrono::system_clock::time_point expiry;
    bool operator==(const CachedToken&) const = default;
  };

  MachineTokenProvider(MachineAuth machine, const Clock& clock) : machine_(std::move(machine)), clock_(clock) {}

  // A token for `credential` from the endpoint that `advertised` and the
  // settings select. A `rejected` token (the bearer the server just refused)
  // is never handed out again. Fails only on cancellation.
  boost::asio::awaitable<Result<MachineTokenResult>> GetTokenAsync(const WorkOSClient& workos,
                                                                   MachineCredential credential,
                                                                   std::optional<std::string> rejected,
                                                                   CancelToken cancel,
                                                                   std::optional<std::string> advertised);

  // The cached token when it belongs to `credential` and `token_url` and more
  // than the margin of its life remains.
  static std::optional<std::string> Reusable(const std::shared_ptr<const CachedToken>& cached,
                                             const MachineCredential& credential, const std::string& token_url,
                                             const Clock& clock);

  // For tests: the slot as it stands and the callers waiting for the gate.
  std::shared_ptr<const CachedToken> Slot() const { return slot_.load(std::memory_order_acquire); }
  size_t Waiting() const { return gate_.Waiting(); }

 private:
  MachineAuth machine_;
  const Clock& clock_;
  AsyncGate gate_;
  std::atomic<std::shared_ptr<const CachedToken>> slot_;
};

// Never shows the token.
std::ostream& operator<<(std::ostream& out, const MachineTokenProvider::CachedToken& cached);

class MachineCredentials final : public ICredentialSource {
 public:
  MachineCredentials(std::shared_ptr<MachineTokenProvider> provider, std::shared_ptr<const WorkOSClient> workos,
                     MachineCredential credential, std::optional<std::string> advertised_token_url)
      : provider_(std::move(provider)),
        workos_(std::move(workos)),
        credential_(std::move(credential)),
        advertised_token_url_(std::move(advertised_token_url)) {}

  boost::asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string> rejected_bearer,
                                                              CancelToken cancel) override;

 private:
  boost::asio::awaitable<Result<CredentialState>> MintAsync(std::optional<std::string> rejected, CancelToken cancel);

  std::shared_ptr<MachineTokenProvider> provider_;
  std::shared_ptr<const WorkOSClient> workos_;
  MachineCredential credential_;
  std::optional<std::string> advertised_token_url_;
};

}  // namespace drav
