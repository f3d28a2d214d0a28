/*
 * Turns one transcript line into the absolute paths its tool calls name, each tagged as a change
 * or a read. The line must parse as a JSON object of type "assistant"; its content elements are
 * then matched against a fixed tool table, which says what input member holds the path. The path
 * tests work on the text alone, so a path need not exist.
 */
#include "core/repo/repo_evidence_paths.h"

#include <optional>

#include "core/base/ascii_text.h"
#include "core/json/element_access.h"

namespace drav {

namespace {

struct EvidenceTool {
  std::string_view name;
  std::string_view input_member;
  RepoEvidenceKind kind;
};

// Names are compared exactly, letter case included, and a tool missing from this table contributes
// no path.
constexpr EvidenceTool kEvidenceTools[] = {
    {"Edit", "file_path", RepoEvidenceKind::kMutation},
    {"MultiEdit", "file_path", RepoEvidenceKind::kMutation},
    {"Write", "file_path", RepoEvidenceKind::kMutation},
    {"NotebookEdit", "notebook_path", RepoEvidenceKind::kMutation},
    {"Read", "file_path", RepoEvidenceKind::kRead},
    {"Glob", "path", RepoEvidenceKind::kRead},
    {"Grep", "path", RepoEvidenceKind::kRead},
};

const EvidenceTool* ToolNamed(std::string_view name) {
  for (const EvidenceTool& tool : kEvidenceTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

// The content list of an assistant line: "message.content" when that is an
// array, else the top-level "content".
std::optional<std::vector<json::JsonElement>> ContentOf(const json::JsonObject& line) {
  // A "message" without an array in "content" does not end the search; the top-level member is
  // tried next.
  if (const json::JsonElement* message = line.Find("message")) {
    if (std::optional<json::JsonElement> content = json::MemberOf(*message, "content")) {
      if (std::optional<std::vector<json::JsonElement>> list = json::ArrayOf(*content)) return list;
    }
  }
  if (const json::JsonElement* content = line.Find("content")) return json::ArrayOf(*content);
  return std::nullopt;
}

}  // namespace

std::vector<RepoEvidencePath> RepoEvidencePaths::ExtractClaudePaths(std::string_view line) {
  std::vector<RepoEvidencePath> found;
  Result<json::JsonObject> root = json::ParseObject(line);
  if (!root) return found;
  const json::JsonElement* type = root->Find("type");
  if (type == nullptr || json::StringOf(*type) != "assistant") return found;
  const std::optional<std::vector<json::JsonElement>> content = ContentOf(*root);
  if (!content) return found;
  for (const json::JsonElement& element : *content) {
    // An element that fails one of these tests is skipped, and the elements after it still count.
    if (json::StringMemberOf(element, "type") != "tool_use") continue;
    const std::optional<std::string> name = json::StringMemberOf(element, "name");
    const std::optional<json::JsonElement> input = json::MemberOf(element, "input");
    if (!name || !input || !json::ObjectOf(*input)) continue;
    const EvidenceTool* tool = ToolNamed(*name);
    if (tool == nullptr) continue;
    std::optional<std::string> path = json::StringMemberOf(*input, tool->input_member);
    if (!path || !IsLexicallyAbsolute(*path)) continue;
    found.push_back({std::move(*path), tool->kind});
  }
  return found;
}

bool RepoEvidencePaths::IsLexicallyAbsolute(std::string_view path) {
  if (path.empty()) return false;
  if (path.front() == '/' || path.starts_with("\\\\")) return true;
  // The size test guards the three indexes. "C:/a" passes, while "C:a" fails because its third
  // character is no separator.
  return path.size() > 2 && IsAsciiLetter(path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::string_view RepoEvidencePaths::DirectoryOf(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string_view::npos) return {};
  // "/a/b.txt" gives "/a", and "/b.txt" gives an empty view. The result points into the caller's
  // text and must not outlive it.
  return path.substr(0, slash);
}

}  // namespace drav
