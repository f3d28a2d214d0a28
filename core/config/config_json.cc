// The JSON codec instantiated for the configuration documents.

#include "core/config/local_intelligence.h"
#include "core/config/local_state.h"
#include "core/config/profile_config.h"
#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(drav::ProfileConfig)
DRAV_JSON_INSTANTIATE(drav::LegacyV1Config)
DRAV_JSON_INSTANTIATE(drav::RegistryWire)
DRAV_JSON_INSTANTIATE(drav::LocalIntelligenceRecord::Wire)

namespace drav {

Result<ProfileConfig> ReadProfileConfig(std::string_view text) {
  return json::Read<ProfileConfig>(text, json::ContextOptions());
}

Result<LegacyV1Config> ReadLegacyV1Config(std::string_view text) {
  return json::Read<LegacyV1Config>(text, json::ContextOptions());
}

std::string WriteProfileConfig(const ProfileConfig& config) {
  // Every member of the document has a fixed kind, so writing cannot fail.
  return json::Write(config, json::IndentedOptions()).value();
}

}  // namespace drav
