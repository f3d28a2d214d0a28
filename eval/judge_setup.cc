/*
 * Builds two strings for a judge run: the model name and the JSON text of the MCP configuration.
 * The shorter BuildJudgeMcpConfig passes its session arguments to the longer one, so the JSON's
 * shape is kept in one place.
 */
#include "eval/judge_setup.h"

#include "core/json/writer.h"

namespace drav {

std::string JudgeSetup::JudgeModelFor(std::string_view model) {
  // The match is exact: "sonnet" becomes "sonnet[1m]", while a name already ending in "[1m]"
  // passes through without a second suffix.
  if (model == "sonnet" || model == "claude-sonnet-4-6") return std::string(model) + "[1m]";
  return std::string(model);
}

std::string JudgeSetup::BuildJudgeMcpConfig(std::string_view command_path, std::string_view session_id,
                                            std::string_view server_url) {
  return BuildJudgeMcpConfig(command_path, {std::string_view("--session"), session_id}, std::nullopt, server_url);
}

std::string JudgeSetup::BuildJudgeMcpConfig(std::string_view command_path,
                                            std::initializer_list<std::string_view> judge_args,
                                            std::optional<std::optional<std::string_view>> last_arg,
                                            std::string_view server_url) {
  json::Writer w(json::ContextOptions());
  w.BeginObject();
  w.Name("mcpServers");
  w.BeginObject();
  w.Name("drav-judge");
  w.BeginObject();
  w.Name("command");
  w.String(command_path);
  w.Name("args");
  w.BeginArray();
  w.String("mcp");
  w.String("judge");
  for (std::string_view arg : judge_args) w.String(arg);
  // The outer optional says whether there is a last argument, the inner one whether it has a
  // value: nullopt adds nothing, an empty inner optional adds null.
  if (last_arg) {
    if (*last_arg) {
      w.String(**last_arg);
    } else {
      w.Null();
    }
  }
  w.EndArray();
  w.Name("env");
  w.BeginObject();
  w.Name("DRAV_URL");
  w.String(server_url);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return std::string(w.text());
}

}  // namespace drav
