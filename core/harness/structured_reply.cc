#include "core/harness/structured_reply.h"

#include "core/base/unicode_space.h"
#include "core/harness/json_schema_check.h"

namespace drav {
namespace {

constexpr std::string_view kFence = "```";

}  // namespace

std::optional<std::string> StructuredReply::Refusal(std::string_view schema_text) {
  std::optional<JsonSchemaCheck::Value> schema = JsonSchemaCheck::Parse(schema_text);
  if (!schema) return "The JSON schema is not valid JSON.";
  std::optional<std::string> offending =
      JsonSchemaCheck::IsSchema(*schema) ? JsonSchemaCheck::Unsupported(*schema, *schema, 0) : "schema";
  if (!offending) return std::nullopt;
  return "The JSON schema uses '" + *offending + "', which a reply cannot be checked against.";
}

std::optional<std::string> StructuredReply::Accept(std::string_view reply_text, std::string_view schema_text) {
  std::optional<JsonSchemaCheck::Value> schema = JsonSchemaCheck::Parse(schema_text);
  if (!schema) return std::nullopt;
  std::optional<JsonSchemaCheck::Value> reply = JsonSchemaCheck::Parse(StripFence(reply_text));
  if (!reply) return std::nullopt;
  if (!JsonSchemaCheck::IsSchema(*schema) || JsonSchemaCheck::Unsupported(*schema, *schema, 0)) return std::nullopt;
  if (!JsonSchemaCheck::Validate(*schema, *schema, *reply, 0)) return std::nullopt;
  return JsonSchemaCheck::Write(*reply);
}

std::string StructuredReply::StripFence(std::string_view text) {
  std::string_view trimmed = TrimWhiteSpace(text);
  if (trimmed.size() <= 2 || !trimmed.starts_with(kFence)) return std::string(trimmed);
  const size_t line_feed = trimmed.find('\n');
  if (line_feed == std::string_view::npos) return std::string(trimmed);
  std::string_view rest = TrimWhiteSpaceEnd(trimmed.substr(line_feed + 1));
  if (rest.size() > 2 && rest.ends_with(kFence)) rest = TrimWhiteSpaceEnd(rest.substr(0, rest.size() - kFence.size()));
  return std::string(rest);
}

}  // namespace drav
