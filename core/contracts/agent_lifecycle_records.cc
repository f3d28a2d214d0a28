#include "core/contracts/agent_lifecycle_records.h"

#include <functional>
#include <vector>

#include "core/json/codec.h"

namespace drav {

size_t TerminalDialogDto::Hash() const {
  size_t hash = 0;
  auto mix = [&hash](size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
  std::hash<std::string> text;
  mix(text(heading));
  mix(text(body));
  mix(std::hash<int32_t>()(selected));
  mix(text(screen));
  for (const auto& option : options) mix(text(option));
  return hash;
}

}  // namespace drav

DRAV_JSON_INSTANTIATE(TerminalDialogDto)
DRAV_JSON_INSTANTIATE(HostedAgentCommand)
DRAV_JSON_INSTANTIATE(std::vector<HostedAgentCommand>)
