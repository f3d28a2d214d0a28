#pragma once

// Attaches the credential source's bearer to requests bound for the
// configured server, and only to those: a request to any other origin goes
// out without an Authorization header, and its 401 is returned as it is.
// When the server answers 401 (and recovery is on), asks the source for a
// replacement and sends the request once more.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/async/async_gate.h"
#include "core/base/shared.h"
#include "core/http/credentials.h"
#include "core/http/http_handler.h"

namespace drav {

class UnauthorizedRecoveryHandler final : public DelegatingHandler {
 public:
  UnauthorizedRecoveryHandler(Shared<ICredentialSource> credentials, std::string server_url,
                              bool recover_on_unauthorized);

  // A failure of the credential source passes to the caller.
  boost::asio::awaitable<Result<HttpResponse>> SendAsync(HttpRequest request, CancelToken cancel) override;

  // Bodies are held in memory, so every request can be sent twice.
  static bool CanResend(const HttpRequest&) { return true; }

  using Resolution = Result<std::optional<std::string>>;
  struct State {
    std::mutex mutex;
    std::optional<std::string> bearer;                       // the cached bearer
    std::shared_ptr<SharedResult<Resolution>> resolution;  // the first resolution, shared
  };

 private:
  // The first resolution, shared by every request that arrives before it
  // completed.
  boost::asio::awaitable<Resolution> SeedAsync(CancelToken cancel);
  static boost::asio::awaitable<Resolution> ResolveOnceAsync(Shared<ICredentialSource> credentials,
                                                             std::shared_ptr<State> state);

  Shared<ICredentialSource> credentials_;
  std::string server_url_;
  bool recover_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace drav
