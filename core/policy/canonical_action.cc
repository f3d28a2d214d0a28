/*
 * Splits an action into components and tests a policy rule against one component at a time.
 * RestrictionOf yields at least one component, so a restrictive rule has something to hit even
 * when little is known, whereas CoverageOf yields none for an action that was not understood.
 * RuleMatch mirrors this: Restrictive handles raw commands and sentinels, and Covers matches
 * neither. LexicalPaths stands apart and normalizes paths as text.
 */
#include "core/policy/canonical_action.h"

#include "core/base/unicode_space.h"
#include "core/policy/glob_pattern.h"

namespace drav {
namespace {

bool HasText(const std::optional<std::string>& text) { return text && !text->empty(); }

// An empty list is no constraint and accepts every value. Otherwise one matching glob is enough.
bool AnyOrEmpty(const std::vector<std::string>& globs, std::string_view value) {
  if (globs.empty()) return true;
  for (const std::string& glob : globs) {
    if (GlobPattern::IsMatch(glob, value)) return true;
  }
  return false;
}

bool HasNoFieldConstraints(const RuleMatcher& m) {
  return m.command.empty() && m.path.empty() && m.host.empty() && m.server.empty() && m.tool.empty() && !m.port;
}

bool MatchesArgv(const RuleMatcher& m, const std::vector<std::string>& argv, bool restrictive) {
  if (m.command.empty()) return true;
  for (const std::string& text : m.command) {
    const std::optional<ShellTokenPattern> pattern = ShellTokenPattern::Parse(text);
    // A pattern that does not parse is skipped. If none of a rule's patterns parses, the rule
    // matches nothing, unlike a rule without patterns, which matches any command.
    if (!pattern) continue;
    if (restrictive ? pattern->MatchesRestrictive(argv, m.exact) : pattern->MatchesAllow(argv)) return true;
  }
  return false;
}

// Deny and ask rules only: a refused command is hit by a token window or,
// failing that, by the pattern text anywhere in it.
bool MatchesRaw(const RuleMatcher& m, std::string_view command) {
  if (m.command.empty()) return true;
  const std::vector<std::string> tokens = ShellFragmentLexer::Lex(command);
  for (const std::string& text : m.command) {
    if (!tokens.empty()) {
      const std::optional<ShellTokenPattern> pattern = ShellTokenPattern::Parse(text);
      if (pattern && pattern->MatchesRestrictive(tokens, m.exact)) return true;
    }
    // Also tried for a pattern that did not parse as tokens or when the command gave no tokens.
    // The text "rm" is tested as the glob "*rm*".
    if (GlobPattern::IsMatch("*" + text + "*", command)) return true;
  }
  return false;
}

// The matches every rule shares between deny, ask and allow; none for the
// shell and sentinel components, which each test treats its own way.
std::optional<bool> MatchesFact(const RuleMatcher& m, const ActionComponent& component) {
  if (const auto* path = std::get_if<PathComponent>(&component)) return AnyOrEmpty(m.path, path->path);
  if (const auto* host = std::get_if<HostComponent>(&component)) {
    // A rule with port 443 needs a component whose port is known to be 443. A rule without a port
    // accepts any port, known or not.
    return AnyOrEmpty(m.host, host->host) && (!m.port || (host->port && *host->port == *m.port));
  }
  if (const auto* tool = std::get_if<McpToolComponent>(&component)) {
    return AnyOrEmpty(m.server, tool->server) && AnyOrEmpty(m.tool, tool->tool);
  }
  if (const auto* other = std::get_if<OtherToolComponent>(&component)) return AnyOrEmpty(m.tool, other->tool_name);
  return std::nullopt;
}

}  // namespace

std::vector<ActionComponent> PolicyComponents::RestrictionOf(const CanonicalAction& action) {
  std::vector<ActionComponent> components;
  switch (action.kind) {
    case ActionKind::kShell:
      // An analysis without segments is treated like a failed one, so the whole command text is
      // kept as a single raw component.
      if (action.analyzed && !action.segments.empty()) {
        for (const ShellSegment& segment : action.segments) components.emplace_back(ShellSegmentComponent{segment});
      } else {
        components.emplace_back(RawShellComponent{action.command.value_or("")});
      }
      break;
    case ActionKind::kFileEdit:
    case ActionKind::kFileRead:
      for (const std::string& path : action.paths) components.emplace_back(PathComponent{path});
      break;
    case ActionKind::kNetwork:
      if (HasText(action.host)) components.emplace_back(HostComponent{*action.host, action.port});
      break;
    case ActionKind::kMcpTool:
      if (HasText(action.server) && HasText(action.tool)) {
        components.emplace_back(McpToolComponent{*action.server, *action.tool});
      }
      break;
    case ActionKind::kOther:
      if (HasText(action.raw_tool_name)) components.emplace_back(OtherToolComponent{*action.raw_tool_name});
      break;
  }
  // Stands in when the action named nothing usable, such as a file action without paths. A rule
  // with no field constraints can still hit it.
  if (components.empty()) components.emplace_back(SentinelComponent{});
  return components;
}

std::vector<ActionComponent> PolicyComponents::CoverageOf(const CanonicalAction& action) {
  // Needs its own test because RestrictionOf answers a raw component here, not a sentinel.
  if (action.kind == ActionKind::kShell && (!action.analyzed || action.segments.empty())) return {};
  if (action.kind == ActionKind::kOther && !HasText(action.raw_tool_name)) return {};
  std::vector<ActionComponent> components = RestrictionOf(action);
  // The sentinel is added only to an empty list, so when present it is the sole component.
  if (components.size() == 1 && std::holds_alternative<SentinelComponent>(components.front())) return {};
  return components;
}

bool RuleMatch::Restrictive(const PolicyRule& rule, const CanonicalAction& action, const ActionComponent& component) {
  const RuleMatcher& m = rule.match;
  if (m.kind != action.kind) return false;
  if (const auto* segment = std::get_if<ShellSegmentComponent>(&component)) {
    return MatchesArgv(m, segment->segment.argv, true);
  }
  if (const auto* raw = std::get_if<RawShellComponent>(&component)) return MatchesRaw(m, raw->command);
  // Nothing is known to compare with, so a rule that names a command, path, host, server, tool or
  // port does not match.
  if (std::holds_alternative<SentinelComponent>(component)) return HasNoFieldConstraints(m);
  return MatchesFact(m, component).value_or(false);
}

bool RuleMatch::Covers(const PolicyRule& rule, const ActionComponent& component, ActionKind kind) {
  const RuleMatcher& m = rule.match;
  if (m.kind != kind) return false;
  if (const auto* segment = std::get_if<ShellSegmentComponent>(&component)) {
    return MatchesArgv(m, segment->segment.argv, false);
  }
  // Raw commands and sentinels have no fact to match and come out as false, so even a rule without
  // constraints does not cover them.
  return MatchesFact(m, component).value_or(false);
}

// Works on the text alone: the file system is not consulted and symbolic links are not followed.
// With "/a/b" as cwd, "../c" becomes "/a/c". A relative path needs an absolute cwd, or there is no
// result.
std::optional<std::string> LexicalPaths::TryResolve(const std::optional<std::string>& cwd,
                                                    const std::optional<std::string>& path) {
  if (!path || IsBlankText(*path)) return std::nullopt;
  std::string joined;
  if (path->starts_with('/')) {
    joined = *path;
  } else {
    if (!cwd || IsBlankText(*cwd) || !cwd->starts_with('/')) return std::nullopt;
    joined = *cwd + "/" + *path;
  }
  // Backslashes become separators before the split, so "..\c" climbs a level just as "../c" does.
  // This must come before parts are collected, since those are views into joined.
  for (char& c : joined) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string_view> kept;
  const std::string_view text(joined);
  size_t start = text.find('/') + 1;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view part = text.substr(start, slash - start);
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    start = slash + 1;
  }
  std::string resolved;
  for (const std::string_view part : kept) {
    resolved.push_back('/');
    resolved.append(part);
  }
  // With no parts left, as for "/a/..", the result is the root itself and not an empty string.
  return resolved.empty() ? "/" : resolved;
}

}  // namespace drav
