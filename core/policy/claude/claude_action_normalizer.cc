/*
 * Sorts a tool call into an action by exact tool name, trying the most specific reading first.
 * NormalizeCore picks a branch and returns nothing when the fact that branch needs (command, path,
 * host, or server and tool) is missing or unusable. Normalize turns that nothing into an Other
 * action, so a half-read call is not passed on under a specific kind. Exceptions step down the
 * same way: typed action, then Other with name and payload, then a bare Other. No state is kept
 * between calls.
 */
#include "core/policy/claude/claude_action_normalizer.h"

#include <exception>
#include <utility>

#include "core/http/url.h"
#include "core/json/element_access.h"

namespace drav {

using json::JsonElement;

namespace {

constexpr std::string_view kMcpPrefix = "mcp__";
constexpr std::string_view kMcpSeparator = "__";

// The builders below all start here, so vendor and working directory are set even on the fallback
// actions.
CanonicalAction BareAction(ActionKind kind, const std::optional<std::string>& cwd) {
  CanonicalAction action;
  action.kind = kind;
  action.vendor = std::string(kClaudeActionVendor);
  action.cwd = cwd;
  return action;
}

bool HasInput(const std::optional<JsonElement>& input) { return input && input->IsDefined(); }

// An empty tool name leaves `raw_tool_name` unset, and CoverageOf then yields no parts, so no
// allow rule can cover the action.
CanonicalAction OtherAction(std::string_view tool_name, const std::optional<JsonElement>& input,
                            const std::optional<std::string>& cwd) {
  CanonicalAction action = BareAction(ActionKind::kOther, cwd);
  if (!tool_name.empty()) action.raw_tool_name = std::string(tool_name);
  if (HasInput(input)) action.raw_payload_json = std::string(input->text());
  return action;
}

// The member when the input is an object and the member a string.
std::optional<std::string> TextMember(const std::optional<JsonElement>& input, std::string_view name) {
  if (!HasInput(input)) return std::nullopt;
  return json::StringMemberOf(*input, name);
}

// A path that cannot be made absolute gives nothing rather than a file action with empty `paths`;
// the call then ends up as Other.
std::optional<CanonicalAction> FileAction(ActionKind kind, const std::optional<std::string>& path,
                                          const std::optional<std::string>& cwd) {
  std::optional<std::string> resolved = LexicalPaths::TryResolve(cwd, path);
  if (!resolved) return std::nullopt;
  CanonicalAction action = BareAction(kind, cwd);
  action.paths.push_back(std::move(*resolved));
  return action;
}

std::optional<CanonicalAction> McpAction(std::string_view tool_name, const std::optional<std::string>& cwd) {
  if (!tool_name.starts_with(kMcpPrefix)) return std::nullopt;
  const std::string_view rest = tool_name.substr(kMcpPrefix.size());
  // The first separator after the prefix ends the server name, so a tool name may itself hold
  // "__": "mcp__git__log__all" gives server "git" and tool "log__all".
  const size_t split = rest.find(kMcpSeparator);
  // A split at 0 is an empty server name, as in "mcp____x", where the rest is "__x".
  if (split == std::string_view::npos || split == 0) return std::nullopt;
  const std::string_view tool = rest.substr(split + kMcpSeparator.size());
  if (tool.empty()) return std::nullopt;
  CanonicalAction action = BareAction(ActionKind::kMcpTool, cwd);
  action.server = std::string(rest.substr(0, split));
  action.tool = std::string(tool);
  return action;
}

std::optional<CanonicalAction> NormalizeCore(std::string_view tool_name, const std::optional<JsonElement>& input,
                                             const std::optional<std::string>& cwd) {
  if (tool_name == "Bash") {
    std::optional<std::string> command = TextMember(input, "command");
    if (!command || command->empty()) return std::nullopt;
    // Must run before `command` is moved into the action. A command the analyser refuses still
    // becomes a shell action, with `analyzed` false.
    ShellAnalysis analysis = ShellCommandAnalyzer::Analyze(*command);
    CanonicalAction action = BareAction(ActionKind::kShell, cwd);
    action.command = std::move(command);
    action.analyzed = analysis.analyzed;
    action.segments = std::move(analysis.segments);
    return action;
  }
  if (tool_name == "Read") return FileAction(ActionKind::kFileRead, TextMember(input, "file_path"), cwd);
  if (tool_name == "Write" || tool_name == "Edit" || tool_name == "MultiEdit") {
    return FileAction(ActionKind::kFileEdit, TextMember(input, "file_path"), cwd);
  }
  if (tool_name == "NotebookEdit") return FileAction(ActionKind::kFileEdit, TextMember(input, "notebook_path"), cwd);
  if (tool_name == "Glob" || tool_name == "Grep") {
    std::optional<std::string> path = TextMember(input, "path");
    // Only an absent or non-string path falls back to the working directory. With cwd "/repo", no
    // path gives "/repo" and "src" gives "/repo/src"; an empty string is passed on, fails to
    // resolve and makes the call Other.
    return FileAction(ActionKind::kFileRead, path ? path : cwd, cwd);
  }
  if (tool_name == "WebFetch") {
    std::optional<std::string> url = TextMember(input, "url");
    if (!url || url->empty()) return std::nullopt;
    std::optional<UrlHostPort> target = AbsoluteUrlHostPort(*url);
    if (!target || target->host.empty()) return std::nullopt;
    CanonicalAction action = BareAction(ActionKind::kNetwork, cwd);
    action.url = std::move(url);
    action.host = std::move(target->host);
    action.port = target->port;
    return action;
  }
  return McpAction(tool_name, cwd);
}

}  // namespace

CanonicalAction ClaudeActionNormalizer::Normalize(std::string_view tool_name, const std::optional<JsonElement>& input,
                                                  const std::optional<std::string>& cwd) {
  try {
    if (std::optional<CanonicalAction> action = NormalizeCore(tool_name, input, cwd)) return std::move(*action);
    return OtherAction(tool_name, input, cwd);
  } catch (const std::exception&) {
  }
  // Retried apart from the typed attempt because that one may have thrown in a step this does not
  // need. Copying the name and payload can throw too, hence the last resort without them.
  try {
    return OtherAction(tool_name, input, cwd);
  } catch (const std::exception&) {
    return BareAction(ActionKind::kOther, cwd);
  }
}

}  // namespace drav
