#pragma once

// Tells the server which tool version calls and whether the user turned the
// update check off, through "X-Drav-Cli-Version" and "X-Drav-Update-Check".

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http_handler.h"

namespace drav {

inline constexpr std::string_view kCliVersionHeader = "X-Drav-Cli-Version";
inline constexpr std::string_view kUpdateCheckHeader = "X-Drav-Update-Check";

class ObservationHeaderHandler final : public DelegatingHandler {
 public:
  ObservationHeaderHandler(std::optional<std::string> announced_version, bool update_check_off)
      : announced_version_(std::move(announced_version)), update_check_off_(update_check_off) {}

  boost::asio::awaitable<Result<HttpResponse>> SendAsync(HttpRequest request, CancelToken cancel) override;

  // `version`, or none when it is empty, blank or "unknown" (any case).
  static std::optional<std::string> Usable(std::optional<std::string_view> version);
  // This build's display version (build metadata after "+" dropped), made Usable.
  static const std::optional<std::string>& AnnouncedVersion();

 private:
  std::optional<std::string> announced_version_;
  bool update_check_off_;
};

// Sets the same two headers on the upgrade headers of a hub connection; with
// no announced version neither is set.
void AddObservationHeaders(std::map<std::string, std::string>& headers, bool update_check_off);

}  // namespace drav
