#include "core/http/download_clients.h"

#include "core/config/profile_resolution.h"
#include "core/http/url.h"

namespace drav {

std::string DownloadBaseUrl(const char* name, std::string_view fallback) {
  std::string url = NonEmptyEnvironment(name).value_or(std::string(fallback));
  while (url.ends_with('/')) url.pop_back();
  return url;
}

DravReleaseClient::DravReleaseClient(HttpClient http, std::shared_ptr<const Clock> time)
    : TypedClient(std::move(http), std::move(time)),
      install_base_url_(DownloadBaseUrl("DRAV_INSTALL_BASE_URL", kDefaultInstallBaseUrl)),
      releases_url_(DownloadBaseUrl("DRAV_INSTALL_RELEASES_URL", kDefaultReleasesUrl)) {}

LocalBundleClient::LocalBundleClient(HttpClient http, std::shared_ptr<const Clock> time)
    : TypedClient(std::move(http), std::move(time)),
      bundle_base_url_(DownloadBaseUrl("DRAV_LOCAL_BUNDLE_BASE_URL", kDefaultBundleBaseUrl)) {}

std::string NpmRegistryClient::RegistryUrl(const std::optional<Profile>& effective) {
  std::string registry = HostsSettings::EffectiveNpmRegistry(effective ? effective->hosts : std::nullopt);
  if (!ResolveUrl(registry, registry).has_value()) return std::string(HostsSettings::kPublicNpmRegistry);
  return registry;
}

}  // namespace drav
