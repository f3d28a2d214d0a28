#include "core/harness/opencode/opencode_subagent_discovery.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/base/unicode_space.h"
#include "core/json/element_access.h"
#include "core/json/json.h"

namespace drav {

std::string OpenCodeSubagentDiscovery::SubagentDir(std::string_view transcript_path) {
  const std::filesystem::path transcript(transcript_path);
  return (transcript.parent_path() / transcript.stem()).string();
}

std::vector<std::string> OpenCodeSubagentDiscovery::EnumerateSubagentFiles(std::string_view transcript_path) {
  std::vector<std::string> files;
  std::error_code error;
  std::filesystem::directory_iterator entries(SubagentDir(transcript_path), error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& path = entries->path();
    if (path.extension() == ".jsonl" && entries->is_regular_file(error)) files.push_back(path.string());
  }
  if (error) return {};
  std::sort(files.begin(), files.end());
  return files;
}

std::string OpenCodeSubagentDiscovery::ResolveAgentType(const std::string& file_path) {
  std::ifstream file(file_path);
  std::string line;
  while (file && std::getline(file, line)) {
    if (IsBlankText(line)) continue;
    Result<json::JsonElement> record = json::ParseElement(line, json::VendorInputOptions());
    if (!record || record->kind() != json::JsonElement::Kind::kObject) continue;
    std::optional<json::JsonElement> info = json::MemberOf(*record, "info");
    if (!info || info->kind() != json::JsonElement::Kind::kObject) continue;
    std::optional<std::string> agent = json::StringMemberOf(*info, "agent");
    if (agent && !agent->empty()) return *agent;
  }
  return std::string(kDefaultAgentType);
}

}  // namespace drav
