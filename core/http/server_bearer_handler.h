#pragma once

// Attaches the credential source's bearer to requests bound for the configured
// server, and only to those: a request to any other origin goes out without
// an Authorization header. (Recovery after a 401 is a separate handler.)

#include <memory>
#include <string>

#include "core/http/credentials.h"
#include "core/http/http_handler.h"

namespace drav {

class ServerBearerHandler final : public DelegatingHandler {
 public:
  ServerBearerHandler(std::shared_ptr<ICredentialSource> credentials, std::string server_url)
      : credentials_(std::move(credentials)), server_url_(std::move(server_url)) {}

  // A failure of the credential source passes to the caller.
  boost::asio::awaitable<Result<HttpResponse>> SendAsync(HttpRequest request, CancelToken cancel) override;

 private:
  std::shared_ptr<ICredentialSource> credentials_;
  std::string server_url_;
};

}  // namespace drav
