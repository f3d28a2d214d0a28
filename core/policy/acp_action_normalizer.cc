/*
 * Turns a tool call's JSON into a CanonicalAction by picking a rule from its kind and reading the
 * fields that rule needs. NormalizeCore answers nothing as soon as a needed field is missing or
 * unusable, and Normalize then builds a kOther action instead. Standard exceptions lead to the
 * same fallback, with a barer one behind it. A shell, network or file action therefore comes out
 * only when its command, host or paths were read in full.
 */
#include "core/policy/acp_action_normalizer.h"

#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/url.h"
#include "core/json/element_access.h"

namespace drav {

using json::JsonElement;

namespace {

enum class ToolRule { kNone, kShell, kNetwork, kRead, kEdit };

// Several kinds share a rule: "search" ends up as a file read, and "move" and "delete" as file
// edits. The comparison is case-sensitive, so "Execute" gives kNone, as does a missing kind.
ToolRule RuleOf(const std::optional<std::string>& kind) {
  if (!kind) return ToolRule::kNone;
  if (*kind == "execute") return ToolRule::kShell;
  if (*kind == "fetch") return ToolRule::kNetwork;
  if (*kind == "read" || *kind == "search") return ToolRule::kRead;
  if (*kind == "edit" || *kind == "move" || *kind == "delete") return ToolRule::kEdit;
  return ToolRule::kNone;
}

CanonicalAction BareAction(ActionKind kind, const std::optional<std::string>& vendor,
                           const std::optional<std::string>& cwd) {
  CanonicalAction action;
  action.kind = kind;
  action.vendor = vendor;
  action.cwd = cwd;
  return action;
}

CanonicalAction OtherAction(const JsonElement& tool_call, const std::optional<std::string>& vendor,
                            const std::optional<std::string>& cwd) {
  CanonicalAction action = BareAction(ActionKind::kOther, vendor, cwd);
  // The title is used only when there is no string "kind". A kind that is present but unknown is
  // itself kept as the name.
  action.raw_tool_name = json::StringMemberOf(tool_call, "kind");
  if (!action.raw_tool_name) action.raw_tool_name = json::StringMemberOf(tool_call, "title");
  if (tool_call.IsDefined()) action.raw_payload_json = std::string(tool_call.text());
  return action;
}

// A string member of at least one character (blanks count).
std::optional<std::string> NonEmptyString(const std::optional<JsonElement>& object, std::string_view name) {
  if (!object) return std::nullopt;
  std::optional<std::string> text = json::StringMemberOf(*object, name);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<CanonicalAction> NormalizeCore(const JsonElement& tool_call, const std::optional<std::string>& vendor,
                                             const std::optional<std::string>& cwd) {
  const std::optional<std::string> kind = json::StringMemberOf(tool_call, "kind");
  std::optional<JsonElement> raw_input = json::MemberOf(tool_call, "rawInput");
  // A rawInput that is not an object counts as absent. Shell and network calls then give up, while
  // file calls can still succeed through their locations.
  if (raw_input && raw_input->kind() != JsonElement::Kind::kObject) raw_input.reset();
  switch (const ToolRule rule = RuleOf(kind)) {
    case ToolRule::kNone: return std::nullopt;
    case ToolRule::kShell: {
      std::optional<std::string> command = NonEmptyString(raw_input, "command");
      if (!command) return std::nullopt;
      // Must run before the command is moved into the action. A command the analyzer could not
      // break down still yields a shell action, with analyzed false, rather than the kOther
      // fallback.
      ShellAnalysis analysis = ShellCommandAnalyzer::Analyze(*command);
      CanonicalAction action = BareAction(ActionKind::kShell, vendor, cwd);
      action.command = std::move(command);
      action.analyzed = analysis.analyzed;
      action.segments = std::move(analysis.segments);
      return action;
    }
    case ToolRule::kNetwork: {
      std::optional<std::string> url = NonEmptyString(raw_input, "url");
      if (!url) return std::nullopt;
      std::optional<UrlHostPort> target = AbsoluteUrlHostPort(*url);
      if (!target) return std::nullopt;
      CanonicalAction action = BareAction(ActionKind::kNetwork, vendor, cwd);
      action.url = std::move(url);
      action.host = std::move(target->host);
      action.port = target->port;
      return action;
    }
    case ToolRule::kRead:
    case ToolRule::kEdit: {
      std::vector<std::string> paths;
      // Missing locations, or locations that are not an array, give no entries and so lead on to
      // rawInput's "path".
      const std::optional<JsonElement> locations = json::MemberOf(tool_call, "locations");
      const std::optional<std::vector<JsonElement>> entries =
          locations ? json::ArrayOf(*locations) : std::nullopt;
      for (const JsonElement& location : entries.value_or(std::vector<JsonElement>{})) {
        const std::optional<std::string> path = NonEmptyString(location, "path");
        // One unusable location voids the whole call. With "/a" and a second entry without a path,
        // the result is the kOther fallback and not a file action that names only "/a" and hides
        // the rest from the rules.
        if (!path) return std::nullopt;
        std::optional<std::string> resolved = LexicalPaths::TryResolve(cwd, path);
        if (!resolved) return std::nullopt;
        paths.push_back(std::move(*resolved));
      }
      if (paths.empty()) {
        // Only when the locations named nothing; a bad path here just leaves
        // the list empty.
        if (std::optional<std::string> path = NonEmptyString(raw_input, "path")) {
          if (std::optional<std::string> resolved = LexicalPaths::TryResolve(cwd, path)) {
            paths.push_back(std::move(*resolved));
          }
        }
      }
      if (paths.empty()) return std::nullopt;
      CanonicalAction action =
          BareAction(rule == ToolRule::kRead ? ActionKind::kFileRead : ActionKind::kFileEdit, vendor, cwd);
      action.paths = std::move(paths);
      return action;
    }
  }
  return std::nullopt;
}

}  // namespace

CanonicalAction AcpActionNormalizer::Normalize(const JsonElement& tool_call, const std::optional<std::string>& vendor,
                                               const std::optional<std::string>& cwd) {
  try {
    if (std::optional<CanonicalAction> action = NormalizeCore(tool_call, vendor, cwd)) return std::move(*action);
    return OtherAction(tool_call, vendor, cwd);
  } catch (const std::exception&) {
  }
  // OtherAction reads the JSON again and can throw too, so it gets its own guard. The last resort
  // copies just the vendor and the working directory and does not touch the tool call.
  try {
    return OtherAction(tool_call, vendor, cwd);
  } catch (const std::exception&) {
    return BareAction(ActionKind::kOther, vendor, cwd);
  }
}

}  // namespace drav
