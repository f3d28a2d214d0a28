#pragma once

// The last server version seen per server, one small file each under the
// configuration root, and the handler that captures it from responses.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http_handler.h"
#include "core/async/clock.h"

namespace drav {

inline constexpr std::string_view kServerVersionHeader = "X-Drav-Server-Version";

namespace ServerVersionStore {

// The server's canonical identity, else the trimmed URL without trailing "/".
std::string Normalize(std::string_view url);
// <root>/server-version-<first 16 hex digits of SHA-256(normalised URL)>.json
std::filesystem::path PathFor(std::string_view url, const std::filesystem::path& config_root);
// Records `version` for the server; never fails (a failure only means the
// version is not stored). Rewrites nothing when this process already wrote
// the same version to that file.
void Set(std::optional<std::string_view> url, std::optional<std::string_view> version,
         const std::filesystem::path& config_root, const Clock& clock);
// The stored version, or none; never fails.
std::optional<std::string> Get(std::optional<std::string_view> url, const std::filesystem::path& config_root);

}  // namespace ServerVersionStore

class ServerVersionCaptureHandler final : public DelegatingHandler {
 public:
  ServerVersionCaptureHandler(std::string server_url, std::filesystem::path config_root, const Clock& clock)
      : server_url_(std::move(server_url)), config_root_(std::move(config_root)), clock_(clock) {}

  // Answers the inner response unchanged, after storing its server version.
  boost::asio::awaitable<Result<HttpResponse>> SendAsync(HttpRequest request, CancelToken cancel) override;

 private:
  std::string server_url_;
  std::filesystem::path config_root_;
  const Clock& clock_;
};

}  // namespace drav
