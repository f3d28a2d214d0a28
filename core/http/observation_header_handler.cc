#include "core/http/observation_header_handler.h"

#include "core/base/ascii_text.h"
#include "drav/version.h"

namespace drav {

boost::asio::awaitable<Result<HttpResponse>> ObservationHeaderHandler::SendAsync(HttpRequest request,
                                                                                 CancelToken cancel) {
  if (announced_version_) request.headers.Add(std::string(kCliVersionHeader), *announced_version_);
  if (update_check_off_) request.headers.Add(std::string(kUpdateCheckHeader), "off");
  return SendInnerAsync(std::move(request), std::move(cancel));
}

std::optional<std::string> ObservationHeaderHandler::Usable(std::optional<std::string_view> version) {
  if (!version || TrimAscii(*version).empty() || EqualsIgnoreAsciiCase(*version, "unknown")) return std::nullopt;
  return std::string(*version);
}

const std::optional<std::string>& ObservationHeaderHandler::AnnouncedVersion() {
  static const std::optional<std::string> version = [] {
    std::string_view current = kBuildVersion;
    return Usable(current.substr(0, current.find('+')));
  }();
  return version;
}

void AddObservationHeaders(std::map<std::string, std::string>& headers, bool update_check_off) {
  const auto& version = ObservationHeaderHandler::AnnouncedVersion();
  if (!version) return;
  headers[std::string(kCliVersionHeader)] = *version;
  if (update_check_off) headers[std::string(kUpdateCheckHeader)] = "off";
}

}  // namespace drav
