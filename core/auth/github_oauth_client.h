#pragma once

// GitHub's sign-in endpoints, reached through the "github" named client. It
// serves the command-line tool, which shares this library; the daemon
// registers it and sends none of its requests.

#include "core/http/http_handler.h"

namespace drav {

class GitHubOAuthClient {
 public:
  explicit GitHubOAuthClient(HttpClient http) : http_(std::move(http)) {}

  const HttpClient& http() const { return http_; }

 private:
  HttpClient http_;
};

}  // namespace drav
