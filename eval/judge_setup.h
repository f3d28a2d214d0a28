#pragma once

// How every evaluation route sets up a judge run of Claude Code: the model
// name the judge is given, the session tools a legacy judge may call, and
// the configuration of the judge's MCP server.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct JudgeSetup {
  static constexpr std::string_view kLegacyJudgeTools[] = {
      "mcp__drav-judge__get_session_recap", "mcp__drav-judge__get_session_errors",
      "mcp__drav-judge__get_transcript",    "mcp__drav-judge__get_session_summary",
      "mcp__drav-judge__search_session",    "mcp__drav-judge__get_tool_result"};

  // The name Claude Code is given: the one-million-token context of the
  // Sonnet names that have it, any other name unchanged.
  static std::string JudgeModelFor(std::string_view model);
  // {"mcpServers":{"drav-judge":{"command":…,"args":["mcp","judge","--session",…],"env":{"DRAV_URL":…}}}}
  static std::string BuildJudgeMcpConfig(std::string_view command_path, std::string_view session_id,
                                         std::string_view server_url);
  // The same with "mcp", "judge", `judge_args` and, when given, one last
  // argument that may be null.
  static std::string BuildJudgeMcpConfig(std::string_view command_path,
                                         std::initializer_list<std::string_view> judge_args,
                                         std::optional<std::optional<std::string_view>> last_arg,
                                         std::string_view server_url);
};

}  // namespace drav
