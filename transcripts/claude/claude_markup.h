#pragma once

// The markup Claude Code wraps around what it injects into a session as a
// user message: local slash commands and their output, shell commands and
// their output, background-task notifications, messages from other agents,
// skill loads and the frame around a message delivered from a peer session.
// Every parser is stateless and never fails: unrecognised text gives its
// "none" result. Lengths and cuts count UTF-16 units, as labels are shown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/text_pattern.h"

namespace drav {

// The compiled patterns of the markup, one process-wide instance each.
struct ClaudeMarkupPatterns {
  static const TextPattern& CommandName();
  static const TextPattern& CommandMessage();
  static const TextPattern& CommandArgs();
  static const TextPattern& Input();
  static const TextPattern& TaskId();
  static const TextPattern& ToolUseId();
  static const TextPattern& OutputFile();
  static const TextPattern& Status();
  static const TextPattern& Summary();
  static const TextPattern& Note();
  static const TextPattern& ResultTag();
  static const TextPattern& BashStdout();
  static const TextPattern& Stderr();
  static const TextPattern& LocalStdout();
  static const TextPattern& Caveat();
  static const TextPattern& ExitCode();
  static const TextPattern& Tag();
};

struct HtmlText {
  // "&lt;", "&gt;", "&amp;", "&quot;", "&apos;" and decimal "&#N;" decoded;
  // anything else (an unknown or malformed entity) kept as written.
  static std::string Decode(std::string_view text);
  // The five markup characters as "&lt;", "&gt;", "&amp;", "&quot;" and
  // "&#39;"; U+00A0 to U+00FF and characters outside the Basic Multilingual
  // Plane as decimal "&#N;".
  static std::string Encode(std::string_view text);
};

enum class LocalCommandKind { kNone = 0, kContext = 1, kCommand = 2, kOutput = 3 };

struct ParsedLocalCommand {
  std::optional<std::string> name;
  std::optional<std::string> args;
  std::optional<std::string> output;
  std::string remainder;
  LocalCommandKind kind = LocalCommandKind::kNone;
  bool operator==(const ParsedLocalCommand&) const = default;
};

struct LocalCommandParser {
  static ParsedLocalCommand Parse(const std::optional<std::string_view>& text);
  static std::string DisplayLabel(const ParsedLocalCommand& parsed);
  static std::string StripCommandTags(std::string_view text);
};

enum class BashCommandKind { kNone = 0, kInput = 1, kOutput = 2 };

struct ParsedBashCommand {
  std::optional<std::string> command;
  std::optional<std::string> output;
  std::string remainder;
  BashCommandKind kind = BashCommandKind::kNone;
  bool operator==(const ParsedBashCommand&) const = default;
};

struct BashCommandParser {
  static ParsedBashCommand Parse(const std::optional<std::string_view>& text);
  static std::string DisplayLabel(const ParsedBashCommand& parsed);
  static std::string StripAllTags(std::string_view text);
  // The text up to its first carriage return or line feed.
  static std::string_view FirstLine(std::string_view text);
};

struct AgentMessage {
  std::optional<std::string> from;
  std::string body;
  bool is_subagent_report = false;
  bool operator==(const AgentMessage&) const = default;
};

struct AgentMessageParser {
  static bool IsMatch(const std::optional<std::string_view>& text);
  static bool TryParse(const std::optional<std::string_view>& text, AgentMessage& message);
  // Two leading blanks removed from every line that has them.
  static std::string Unindent(std::string_view text);
};

struct SkillLoadParser {
  static bool IsMatch(const std::optional<std::string_view>& text);
  static std::optional<std::string> SkillName(std::string_view text);
  static std::string DisplayLabel(std::string_view text);
};

enum class TaskOutcome { kCompleted = 0, kFailed = 1, kOther = 2 };

struct TaskNotification {
  std::optional<std::string> task_id;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> output_file;
  std::optional<std::string> status;
  std::optional<std::string> summary;
  std::optional<std::string> note;
  std::optional<std::string> result;
  TaskOutcome outcome = TaskOutcome::kOther;
  std::optional<int32_t> exit_code;
  bool operator==(const TaskNotification&) const = default;
};

struct TaskNotificationParser {
  static bool IsMatch(const std::optional<std::string_view>& text);
  static bool TryParse(const std::optional<std::string_view>& text, TaskNotification& notification);
  static std::string DisplayLabel(const TaskNotification& notification);
  static TaskNotification FromAgentMessage(const AgentMessage& message);
  static TaskOutcome ClassifyOutcome(const std::optional<std::string>& status, std::optional<int32_t> exit_code);
  // Group 1 of the pattern's first match, trimmed; none without a match.
  static std::optional<std::string> Extract(const TextPattern& pattern, std::string_view text);
  static std::optional<int32_t> ParseExitCode(const std::optional<std::string>& summary);
};

struct TriggerFrame {
  // The text without the peer-delivery prefix and, when it is one of the
  // known notices exactly, without the notice after the last
  // "</cross-session-message>".
  static std::string WithoutPeerDelivery(std::string_view text);
};

// The label form shared by the parsers: longer than 200 UTF-16 units gives
// its first 200 units followed by "…".
std::string CutLabel(std::string_view label);

}  // namespace drav
