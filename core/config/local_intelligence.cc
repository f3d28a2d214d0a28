/*
 * Decides whether background models may run for a server URL. The install registry is read on each
 * call to classify that URL, and the mode file is opened only when the URL proves to be the local
 * installation. The answer therefore follows changes on disk without a restart.
 */
#include "core/config/local_intelligence.h"

#include "core/config/local_endpoints.h"
#include "core/fs/shared_read.h"
#include "core/json/json.h"

namespace drav {

LocalIntelligenceRecord LocalIntelligenceRecord::For(const ConfigRoot& root, std::string_view installation_id) {
  LocalIntelligenceRecord record{std::string(installation_id), std::nullopt};
  auto text = SharedFileText::ReadAllTextShared(root.Path("local-intelligence-v1.json"));
  if (!text) return record;
  auto wire = json::Read<Wire>(*text, json::ContextOptions());
  // The ids must match, so a mode recorded for another installation does not carry over to this
  // one.
  if (wire && wire->installation_id == installation_id) record.mode = wire->mode;
  return record;
}

bool LocalIntelligenceGate::Allows(const std::optional<std::string>& server_url) const {
  const LocalEndpoints endpoints(LocalStateFiles::ReadRegistryAt(local_root_.RegistryPath()));
  const LocalEndpointClass endpoint = endpoints.Classify(server_url);
  if (std::holds_alternative<OrdinaryEndpoint>(endpoint)) return true;
  if (const auto* local = std::get_if<LocalEndpoint>(&endpoint)) {
    return LocalIntelligenceRecord::For(config_root_, local->installation.id).RunsModels();
  }
  return false;
}

}  // namespace drav
