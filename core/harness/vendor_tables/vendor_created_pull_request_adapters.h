#pragma once

// The pull requests that the agents of eight hook-recorded vendors create,
// read from each vendor's transcript lines. Adapters hold no state: what
// spans lines (a call waiting for its result) lives in the evidence. Every
// adapter tests the raw line for fixed texts before it parses anything, and
// ignores what it does not understand.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/values.h"
#include "core/repo/created_pull_request_evidence.h"

namespace drav {

// Muse: "tool_result_batch_committed" records, alone or inside a frame.
class MuseCreatedPullRequestAdapter final : public ICreatedPullRequestAdapter {
 public:
  void Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const override;
  static void Record(const json::JsonElement& record, CreatedPullRequestEvidence& evidence);
};

// Mistral Vibe: "effect" lines carry command and outcome; assistant tool
// calls and tool messages carry them apart.
class MistralVibeCreatedPullRequestAdapter final : public ICreatedPullRequestAdapter {
 public:
  void Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const override;
  // "bash", or a name of five or more characters ending in ".bash".
  static bool IsBash(std::string_view name);
  // The "command" (else "cmd") of arguments given as an object or as JSON text.
  static std::optional<std::string> Command(const json::JsonElement& arguments);
  struct ToolFields {
    std::optional<std::string> stdout_text;
    bool truncated = false;
    bool has_exit_code = false;
    long long exit_code = 0;
  };
  // The "key: value" fields of a tool message, continuation lines joined.
  static ToolFields Fields(std::string_view content);
};

// Kiro: "ToolResults" lines with the command of each result.
class KiroCreatedPullRequestAdapter final : public ICreatedPullRequestAdapter {
 public:
  void Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const override;
};

// Grok: ACP "tool_call_update" session updates.
class GrokCreatedPullRequestAdapter final : public ICreatedPullRequestAdapter {
 public:
  void Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const override;
};

// Gemini: model records whose "run_shell_command" calls hold their output.
class GeminiCreatedPullRequestAdapter final : public ICreatedPullRequestAdapter {
 public:
  void Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const override;
  struct ParsedOutput {
    std::string text;
    bool failed = false;
  };
  // The command's own output, without the tool's head and trailer lines.
  static ParsedOutput Parse(std::string_view output);
};

// Copilot: bash tool requests and their completions, which may continue in a
// detached shell.
class CopilotCreatedPullRequestAdapter final : public ICreatedPullRequestAdapter {
 public:
  void Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const override;
};

// Pi: bash tool calls of assistant messages settled by their tool results
// (nested agents' messages included), and bash executions recorded whole.
class PiCreatedPullRequestAdapter final : public ICreatedPullRequestAdapter {
 public:
  void Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const override;
  static void Message(const json::JsonElement& message, CreatedPullRequestEvidence& evidence);
  // A string content as it is; the "text" parts of an array content, each
  // followed by a line feed; else none.
  static std::optional<std::string> Text(const json::JsonElement& content);
};

// OpenCode: the finished bash parts of the {info, parts} lines of the
// daemon's OpenCode plug-in.
class OpenCodeCreatedPullRequestAdapter final : public ICreatedPullRequestAdapter {
 public:
  void Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const override;
};

}  // namespace drav
