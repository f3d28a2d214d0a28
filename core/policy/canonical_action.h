#pragma once

// A tool call as approval rules see it, whatever the vendor, and its parts
// (components): deny and ask rules are tested against each part of the
// restriction, and an allow needs a rule covering each part of the
// coverage. An empty coverage means rules can never allow the action.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/policy/policy_document.h"
#include "core/policy/shell_analysis.h"

namespace drav {

struct CanonicalAction {
  ActionKind kind = ActionKind::kShell;
  std::optional<std::string> vendor;
  // The agent's working directory, absolute.
  std::optional<std::string> cwd;
  std::optional<std::string> command;
  // `command` was split into `segments` by ShellCommandAnalyzer.
  bool analyzed = false;
  std::vector<ShellSegment> segments;
  // Normalised absolute paths (LexicalPaths::TryResolve).
  std::vector<std::string> paths;
  std::optional<std::string> host;
  std::optional<int32_t> port;
  std::optional<std::string> url;
  std::optional<std::string> server;
  std::optional<std::string> tool;
  std::optional<std::string> raw_tool_name;
  std::optional<std::string> raw_payload_json;
  std::optional<std::string> justification;
  bool operator==(const CanonicalAction&) const = default;
};

// One simple command of an analysed shell command.
struct ShellSegmentComponent {
  ShellSegment segment;
  bool operator==(const ShellSegmentComponent&) const = default;
};
// A shell command the analyser refused, as a whole.
struct RawShellComponent {
  std::string command;
  bool operator==(const RawShellComponent&) const = default;
};
struct PathComponent {
  std::string path;
  bool operator==(const PathComponent&) const = default;
};
struct HostComponent {
  std::string host;
  std::optional<int32_t> port;
  bool operator==(const HostComponent&) const = default;
};
struct McpToolComponent {
  std::string server;
  std::string tool;
  bool operator==(const McpToolComponent&) const = default;
};
struct OtherToolComponent {
  std::string tool_name;
  bool operator==(const OtherToolComponent&) const = default;
};
// An action whose identifying fact (paths, host, server and tool, tool
// name) is missing.
struct SentinelComponent {
  bool operator==(const SentinelComponent&) const = default;
};

using ActionComponent = std::variant<ShellSegmentComponent, RawShellComponent, PathComponent, HostComponent,
                                     McpToolComponent, OtherToolComponent, SentinelComponent>;

struct PolicyComponents {
  // Never empty.
  static std::vector<ActionComponent> RestrictionOf(const CanonicalAction& action);
  // Empty for an unanalysed shell command, an analysed one without
  // segments, an Other action without tool name and a lone sentinel.
  static std::vector<ActionComponent> CoverageOf(const CanonicalAction& action);
};

struct RuleMatch {
  // Whether the deny or ask rule hits this component of the action.
  static bool Restrictive(const PolicyRule& rule, const CanonicalAction& action, const ActionComponent& component);
  // Whether the allow rule covers this component of an action of `kind`.
  static bool Covers(const PolicyRule& rule, const ActionComponent& component, ActionKind kind);
};

struct LexicalPaths {
  // The absolute form of `path` (taken from `cwd` when relative), with ".",
  // ".." and repeated or trailing slashes removed and backslashes read as
  // slashes; nothing touches the file system. None for a blank path, or a
  // relative one without an absolute working directory.
  static std::optional<std::string> TryResolve(const std::optional<std::string>& cwd,
                                               const std::optional<std::string>& path);
};

}  // namespace drav
