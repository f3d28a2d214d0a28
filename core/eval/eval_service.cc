/*
 * Supplies the settings of a judge run, each computed from its arguments, the environment or the
 * running executable's path. The verdict schema and the MCP configuration are written member by
 * member with a JSON writer, so every BeginObject and BeginArray needs its matching end in the
 * right order. The trace budget and the command path fall back to a usable value instead of
 * reporting an error.
 */
#include "core/eval/eval_service.h"

#include <charconv>
#include <filesystem>

#include "core/base/ascii_text.h"
#include "core/eval/eval_vocabularies.h"
#include "core/http/drav_binary_command.h"
#include "core/json/writer.h"

namespace drav {
namespace {

// An integer as the setting may write it: white space around it and an
// optional sign.
std::optional<int32_t> BudgetSettingValue(std::string_view text) {
  text = TrimAscii(text);
  // from_chars accepts a minus sign but no plus, so the plus is removed first; a lone "+" then
  // leaves empty text and gives none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, as in "200k", and the error check refuses values
  // outside 32 bits, as in "3000000000".
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string BuildLegacyVerdictSchema() {
  json::Writer w(json::ContextOptions());
  // Opens a member's schema and leaves the object open, so the caller can add keywords such as
  // "enum" or "minLength" and must then write the EndObject itself.
  const auto typed = [&](std::string_view name, std::string_view type) {
    w.Name(name);
    w.BeginObject();
    w.Name("type");
    w.String(type);
  };
  // Like `typed`, but the value may also be null; this object is left open too.
  const auto nullable = [&](std::string_view name, std::string_view type) {
    w.Name(name);
    w.BeginObject();
    w.Name("type");
    w.BeginArray();
    w.String(type);
    w.String("null");
    w.EndArray();
  };
  // Unlike the two helpers above, this one closes the object it opens.
  const auto string_list = [&](std::string_view name) {
    typed(name, "array");
    w.Name("items");
    w.BeginObject();
    w.Name("type");
    w.String("string");
    w.EndObject();
    w.Name("maxItems");
    w.Int64(16);
    w.EndObject();
  };
  w.BeginObject();
  w.Name("type");
  w.String("object");
  w.Name("properties");
  w.BeginObject();
  typed("category", "string");
  w.EndObject();
  typed("question_id", "string");
  w.EndObject();
  typed("outcome", "string");
  w.Name("enum");
  w.BeginArray();
  for (std::string_view outcome : kEvalOutcomeWords) w.String(outcome);
  w.EndArray();
  w.EndObject();
  nullable("score", "integer");
  w.Name("minimum");
  w.Int64(1);
  w.Name("maximum");
  w.Int64(5);
  w.EndObject();
  nullable("verdict", "string");
  w.Name("enum");
  w.BeginArray();
  w.String("pass");
  w.String("warn");
  w.String("fail");
  // An enum restricts null as well, so null has to be listed here although the type already allows
  // it.
  w.Null();
  w.EndArray();
  w.EndObject();
  typed("finding", "string");
  w.Name("minLength");
  w.Int64(1);
  w.EndObject();
  nullable("evidence", "string");
  w.EndObject();
  nullable("recommendation", "string");
  w.EndObject();
  // Written out by hand because three types are allowed. "properties", "required" and
  // "additionalProperties" only constrain the object form; a plain string or null passes without
  // them.
  w.Name("retain_fact");
  w.BeginObject();
  w.Name("type");
  w.BeginArray();
  w.String("string");
  w.String("object");
  w.String("null");
  w.EndArray();
  w.Name("properties");
  w.BeginObject();
  typed("fact", "string");
  w.EndObject();
  string_list("applies_to_vendors");
  string_list("applies_to_session_kinds");
  w.EndObject();
  w.Name("required");
  w.BeginArray();
  w.String("fact");
  w.EndArray();
  w.Name("additionalProperties");
  w.Bool(false);
  w.EndObject();
  w.EndObject();  // properties
  // Every property is required, so a judge with no score or evidence must say null rather than
  // leave the member out.
  w.Name("required");
  w.BeginArray();
  for (std::string_view name : {"category", "question_id", "outcome", "score", "verdict", "finding", "evidence",
                                "recommendation", "retain_fact"}) {
    w.String(name);
  }
  w.EndArray();
  w.Name("additionalProperties");
  w.Bool(false);
  w.EndObject();
  return std::string(w.text());
}

}  // namespace

const std::string& EvalService::LegacyVerdictSchema() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::string schema = BuildLegacyVerdictSchema();
  return schema;
}

int32_t EvalService::TraceTokenBudget(const IEnvironmentLookup& environment) {
  const std::optional<std::string> text = environment.Find(kTraceTokenBudgetVariable);
  if (!text) return kDefaultTraceTokenBudget;
  const std::optional<int32_t> value = BudgetSettingValue(*text);
  // Zero, negative and unreadable settings all give the default: " +5000 " yields 5000, "-1"
  // yields 200000.
  return value && *value > 0 ? *value : kDefaultTraceTokenBudget;
}

std::string EvalService::JudgeModelFor(std::string_view model) {
  // Exact names only, so a name that already ends in "[1m]" doesn't get the suffix twice.
  if (model == "sonnet" || model == "claude-sonnet-4-6") return std::string(model) + "[1m]";
  return std::string(model);
}

std::string EvalService::ResolveJudgeCommandPath() {
  const std::optional<std::string> process_path = DravBinaryCommand::RunningExecutablePath();
  return ResolveJudgeCommandPath(process_path, [](const std::string& path) {
    // The overload with an error code returns false when the check fails, where the other would
    // throw.
    std::error_code error;
    return std::filesystem::exists(path, error);
  });
}

std::string EvalService::ResolveJudgeCommandPath(std::optional<std::string_view> process_path,
                                                 const std::function<bool(const std::string&)>& file_exists) {
  if (!process_path || process_path->empty()) return "drav";
  const std::filesystem::path path(*process_path);
  const std::filesystem::path directory = path.parent_path();
  // The stem ignores the extension, which is carried over to the sibling: "/opt/bin/drav-daemon"
  // looks for "/opt/bin/drav", and "drav-daemon.exe" for "drav.exe". A path without a directory is
  // returned as it is.
  if (directory.empty() || !path.has_filename() || path.stem() != "drav-daemon") return std::string(*process_path);
  const std::string sibling = (directory / ("drav" + path.extension().string())).string();
  return file_exists(sibling) ? sibling : std::string(*process_path);
}

std::string EvalService::BuildJudgeMcpConfig(std::string_view command_path, std::string_view session_id,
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
  for (std::string_view arg :
       {std::string_view("mcp"), std::string_view("judge"), std::string_view("--session"), session_id}) {
    w.String(arg);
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
