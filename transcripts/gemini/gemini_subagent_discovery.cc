#include "transcripts/gemini/gemini_subagent_discovery.h"

#include <filesystem>
#include <system_error>

#include "core/base/unicode_space.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

namespace fs = std::filesystem;

std::optional<std::string> GeminiSubagentDiscovery::ReadParentSessionId(const std::string& transcript_path) {
  Result<SharedLineReader> reader = SharedLineReader::Open(transcript_path);
  if (!reader) return std::nullopt;
  while (std::optional<std::string> line = reader->Next()) {
    if (IsBlankText(*line)) continue;
    auto document = JsonDocument::View(*line);
    if (!document) return std::nullopt;
    return JsonElementExtensions::Str(document->Root(), "sessionId");
  }
  return std::nullopt;
}

Result<std::vector<std::string>> GeminiSubagentDiscovery::EnumerateSubagentFiles(const std::string& transcript_path) {
  std::vector<std::string> files;
  const std::optional<std::string> session_id = ReadParentSessionId(transcript_path);
  // The id comes from the vendor's file: only a plain name may become a path.
  if (!session_id || !IsPlainFileName(*session_id)) return files;
  const fs::path parent = fs::path(transcript_path).parent_path();
  if (parent.empty()) return files;
  const fs::path folder = parent / *session_id;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return files;
  fs::directory_iterator it(folder, error);
  if (error) return Error::FromErrno(error.value(), "Listing", folder.string());
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    std::error_code kind_error;
    if (it->path().extension() == ".jsonl" && it->is_regular_file(kind_error)) files.push_back(it->path().string());
  }
  if (error) return Error::FromErrno(error.value(), "Listing", folder.string());
  return files;
}

std::map<std::string, std::string> GeminiSubagentDiscovery::ResolveAgentTypes(const std::string& transcript_path) {
  using Ext = JsonElementExtensions;
  std::map<std::string, std::string> types;
  Result<SharedLineReader> reader = SharedLineReader::Open(transcript_path);
  if (!reader) return types;
  while (std::optional<std::string> line = reader->Next()) {
    if (IsBlankText(*line)) continue;
    auto document = JsonDocument::View(*line);
    if (!document) break;
    const JsonMembers root(*document);
    if (Ext::Str(root, "type") != "gemini") continue;
    const auto calls = Ext::Arr(root, "toolCalls");
    if (!calls) continue;
    for (const JsonNode& call : calls->Items()) {
      if (Ext::Str(call, "name") != "invoke_agent") continue;
      auto agent_id = Ext::Str(call, "agentId");
      const auto args = Ext::Obj(call, "args");
      if (!agent_id || !args) continue;
      auto name = Ext::Str(*args, "agent_name");
      if (!name || name->empty()) continue;
      types[*agent_id] = std::move(*name);
    }
  }
  return types;
}

}  // namespace drav
