#pragma once

// Whether a vendor's own API key (ANTHROPIC_API_KEY for Claude Code,
// OPENAI_API_KEY for Codex) stays in the environment of the headless runs we
// start. By default it is taken out, so that a key exported for some other
// program is not billed behind the user's back.

#include <optional>
#include <string_view>

namespace drav {

struct Profile;

struct ProviderApiKeyPolicy {
  static constexpr const char* kEnvironmentVariable = "DRAV_USE_PROVIDER_API_KEY";

  // "1", "true", "yes", "on" give true; "0", "false", "no", "off" give false
  // (trimmed, any case); absent, blank or any other word gives none.
  static std::optional<bool> TryParseBool(std::optional<std::string_view> text);

  // An answer from DRAV_USE_PROVIDER_API_KEY decides; without one the
  // profile's `use_provider_api_key`; without a profile the key goes.
  static bool ShouldKeepProviderKey(const Profile* profile);
  // The same rule over the variable's raw value (none when unset).
  static bool ShouldKeepProviderKey(std::optional<std::string_view> environment_value, const Profile* profile);
};

}  // namespace drav
