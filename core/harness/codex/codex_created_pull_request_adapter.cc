/*
 * Turns one rollout line into evidence of a created pull request. Observe rejects most lines by a
 * plain text search, parses the rest, finds the event object in one of two payload shapes and
 * passes it on only when the exit code is 0 and PrCreateCommand matches. Command supplies the
 * single shell line that match works on. Nothing is kept between lines; the result lives in the
 * evidence.
 */
#include "core/harness/codex/codex_created_pull_request_adapter.h"

#include "core/json/element_access.h"
#include "core/repo/pr_create_command.h"

namespace drav {

std::optional<std::string> CodexCreatedPullRequestAdapter::Command(const std::optional<json::JsonElement>& value) {
  if (!value) return std::nullopt;
  if (std::optional<std::string> text = json::StringOf(*value)) return text;
  const std::optional<std::vector<json::JsonElement>> elements = json::ArrayOf(*value);
  if (!elements) return std::nullopt;
  std::optional<std::string> line;
  for (const json::JsonElement& element : *elements) {
    const std::optional<std::string> word = json::StringOf(element);
    // Elements that are not strings are dropped, so ["gh", 1, "pr"] becomes 'gh' 'pr'.
    if (!word) continue;
    std::string quoted = "'";
    for (char c : *word) {
      if (c == '\'') {
        // Nothing can be escaped inside single quotes, so the quote closes, an escaped one follows
        // and a new quote opens: it's becomes 'it'\''s'.
        quoted += "'\\''";
      } else {
        quoted.push_back(c);
      }
    }
    quoted.push_back('\'');
    line = line ? *line + " " + quoted : quoted;
  }
  return line;
}

void CodexCreatedPullRequestAdapter::Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const {
  // These searches only spare a JSON parse. The words could also stand inside a command's output,
  // so the parsed members are checked again below.
  if (line.find("\"event_msg\"") == std::string_view::npos) return;
  if (line.find("\"exec_command_end\"") == std::string_view::npos &&
      line.find("\"CommandExecution\"") == std::string_view::npos) {
    return;
  }
  Result<json::JsonElement> root = json::ParseElement(line, json::VendorInputOptions());
  if (!root || json::StringMemberOf(*root, "type") != "event_msg") return;
  const std::optional<json::JsonElement> payload = json::MemberOf(*root, "payload");
  if (!payload || payload->kind() != json::JsonElement::Kind::kObject) return;
  const std::optional<std::string> payload_type = json::StringMemberOf(*payload, "type");
  std::optional<json::JsonElement> event;
  if (payload_type == "exec_command_end") {
    event = payload;
  } else if (payload_type == "item_completed") {
    std::optional<json::JsonElement> item = json::MemberOf(*payload, "item");
    if (item && item->kind() == json::JsonElement::Kind::kObject &&
        json::StringMemberOf(*item, "type") == "CommandExecution") {
      event = std::move(item);
    }
  }
  if (!event) return;
  const std::optional<std::string> command = Command(json::MemberOf(*event, "command"));
  if (!command) return;
  std::optional<std::string> call_id = json::StringMemberOf(*event, "call_id");
  if (!call_id) call_id = json::StringMemberOf(*event, "id");
  std::optional<std::string> output = json::StringMemberOf(*event, "aggregated_output");
  if (!output) output = json::StringMemberOf(*event, "stdout");
  const std::optional<json::JsonElement> exit_code = json::MemberOf(*event, "exit_code");
  // A missing or non-numeric exit code counts as a failure, so such a command leaves no evidence.
  if (!exit_code || exit_code->kind() != json::JsonElement::Kind::kNumber || json::DoubleOf(*exit_code) != 0) return;
  const std::optional<PrCreateCommand::Match> match = PrCreateCommand::TryMatch(*command);
  if (!match) return;
  evidence.Accept(std::move(call_id), output.value_or(""), match->repository_target, match->through_filter);
}

}  // namespace drav
