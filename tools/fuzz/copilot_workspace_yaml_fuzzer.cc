// Arbitrary bytes as the lines of a Copilot workspace.yaml: nothing crashes,
// every block scalar leaves the line index inside the file, and no value
// read is empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/harness/copilot/copilot_workspace_yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const drav::CopilotWorkspaceYaml yaml = drav::CopilotWorkspaceYaml::Parse(lines);
  for (const auto* value : {&yaml.cwd, &yaml.name, &yaml.repository, &yaml.branch}) {
    if (*value && (*value)->empty()) std::abort();
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t index = i;
    drav::CopilotWorkspaceYaml::BlockScalar(lines, index, lines[i]);
    if (index < i || index >= lines.size()) std::abort();
  }
  drav::CopilotWorkspaceYaml::Unquote(text);
  return 0;
}
