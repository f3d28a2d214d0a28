#include "core/config/profile_config.h"

#include "core/config/server_uri.h"
#include "core/base/ascii_text.h"

namespace drav {

bool HostsSettings::IsValid(std::string_view text) {
  const auto uri = ServerUri::Parse(TrimAscii(text));
  return uri && (uri->scheme == "http" || uri->scheme == "https") && !uri->query && !uri->fragment;
}

std::optional<std::string> HostsSettings::Named(const std::optional<std::string>& text) {
  if (!text || TrimAscii(*text).empty() || !IsValid(*text)) return std::nullopt;
  return std::string(TrimAscii(*text));
}

std::optional<std::string> HostsSettings::Based(const std::optional<std::string>& text) {
  const std::optional<std::string> named = Named(text);
  if (!named) return std::nullopt;
  return WithoutTrailingSlashes(*named) + "/";
}

std::string HostsSettings::EffectiveNpmRegistry(const std::optional<HostsSettings>& hosts) {
  if (hosts) {
    if (auto based = Based(hosts->npm_registry)) return *based;
  }
  return std::string(kPublicNpmRegistry);
}

ProfileConfig ProfileConfig::Fresh() {
  ProfileConfig config;
  config.profiles.Set("default", Profile());
  return config;
}

std::string ProfileConfig::ActiveName() const {
  return TrimAscii(active_profile).empty() ? std::string("default") : active_profile;
}

std::optional<Profile> ProfileConfig::Active() const {
  const Profile* found = profiles.Find(ActiveName());
  return found ? std::optional<Profile>(*found) : std::nullopt;
}

}  // namespace drav
