#include "core/harness/provider_api_key_policy.h"

#include <cstdlib>
#include <string>

#include "core/config/profile.h"
#include "core/base/ascii_text.h"

namespace drav {

std::optional<bool> ProviderApiKeyPolicy::TryParseBool(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string word = ToLowerAscii(TrimAscii(*text));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return std::nullopt;
}

bool ProviderApiKeyPolicy::ShouldKeepProviderKey(const Profile* profile) {
  const char* value = std::getenv(kEnvironmentVariable);
  return ShouldKeepProviderKey(value != nullptr ? std::optional<std::string_view>(value) : std::nullopt, profile);
}

bool ProviderApiKeyPolicy::ShouldKeepProviderKey(std::optional<std::string_view> environment_value,
                                                 const Profile* profile) {
  if (std::optional<bool> answer = TryParseBool(environment_value)) return *answer;
  return profile != nullptr && profile->use_provider_api_key;
}

}  // namespace drav
