#include "transcripts/codex/codex_extensions.h"

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(drav::CodexGit)
DRAV_JSON_INSTANTIATE(drav::CodexSessionExtension)
DRAV_JSON_INSTANTIATE(drav::CodexUserMessageExtension)
DRAV_JSON_INSTANTIATE(drav::CodexAssistantTextExtension)
DRAV_JSON_INSTANTIATE(drav::CodexAgentMessageExtension)
DRAV_JSON_INSTANTIATE(drav::CodexToolCallExtension)
DRAV_JSON_INSTANTIATE(drav::CodexExecResultExtension)
DRAV_JSON_INSTANTIATE(drav::CodexPatchChange)
DRAV_JSON_INSTANTIATE(drav::CodexPatchResultExtension)
DRAV_JSON_INSTANTIATE(drav::CodexTurnTimingExtension)

namespace drav {

void CodexExtension::Merge(ExtensionMap& extensions, google::protobuf::Struct&& facts) {
  auto existing = extensions.find("codex");
  if (existing == extensions.end()) {
    extensions["codex"] = std::move(facts);
    return;
  }
  auto& fields = *existing->second.mutable_fields();
  for (auto& [name, value] : *facts.mutable_fields()) fields[name] = std::move(value);
}

}  // namespace drav
