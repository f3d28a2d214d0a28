/*
 * Files a Codex tool call by its name first and by its command only for shell tools. Both Of
 * overloads ask ByName; when it gives nothing, they take the command text out of the arguments and
 * hand it through ShellOf to Shell, which turns the classifier's hint into a kind.
 */
#include "transcripts/codex/codex_tool_kinds.h"

#include <string>

#include "transcripts/codex/codex_command_classifier.h"
#include "transcripts/transcript_text.h"

namespace drav {

namespace {

// The kind a name gives alone; none for a shell tool, which its command files.
std::optional<std::string_view> ByName(const std::optional<std::string_view>& tool_name) {
  if (!tool_name) return "other";
  const std::string_view name = *tool_name;
  // Settled by name alone: a write_stdin call is an execution whatever its arguments hold, while
  // an exec_command call gets its command classified.
  if (name == "exec" || name == "write_stdin") return "execute";
  if (name == "apply_patch") return "edit";
  if (name == "web_search") return "fetch";
  if (name == "shell" || name == "local_shell" || name == "exec_command" || name == "shell_command" ||
      name == "container.exec") {
    return std::nullopt;
  }
  return "other";
}

std::string_view ShellOf(const std::optional<std::string>& command) {
  // The view borrows from `command`; the kinds Shell returns are string literals, so they outlive
  // it.
  return CodexToolKinds::Shell(command ? std::optional<std::string_view>(*command) : std::nullopt);
}

}  // namespace

std::string_view CodexToolKinds::Of(const std::optional<std::string_view>& tool_name,
                                    const std::optional<std::string_view>& arguments) {
  if (auto kind = ByName(tool_name)) return *kind;
  return ShellOf(ToolCommandText::From(arguments));
}

std::string_view CodexToolKinds::Of(const std::optional<std::string_view>& tool_name, const JsonNode* arguments) {
  if (auto kind = ByName(tool_name)) return *kind;
  return ShellOf(arguments ? ToolCommandText::From(*arguments) : std::nullopt);
}

std::string_view CodexToolKinds::Shell(const std::optional<std::string_view>& command) {
  const auto hint = CodexCommandClassifier::Classify(command);
  if (!hint) return "execute";
  if (hint->type == "read") return "read";
  if (hint->type == "search" || hint->type == "list_files") return "search";
  return "execute";
}

}  // namespace drav
