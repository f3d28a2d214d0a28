#include "core/harness/opencode/opencode_json_events.h"

#include <map>
#include <vector>

#include "core/base/unicode_space.h"
#include "core/harness/headless_failure_classifier.h"
#include "core/json/element_access.h"
#include "core/json/json.h"

namespace drav {
namespace {

int64_t OpenCodeCount(const json::MemberViews& counts, std::string_view name) {
  return counts.WholeNumber(name).value_or(0);
}

// Adds a finished step's "part" into `usage` (started at zero when missing).
void AddStepUsage(std::optional<ClaudeCliUsage>& usage, const json::MemberViews& part) {
  if (!usage) usage = ClaudeCliUsage{};
  if (!part.IsObject()) return;
  if (std::optional<double> amount = part.Double("cost")) usage->cost_usd = usage->cost_usd.value_or(0) + *amount;
  const json::MemberViews tokens = part.Object("tokens");
  if (!tokens.IsObject()) return;
  usage->input_tokens += OpenCodeCount(tokens, "input");
  usage->output_tokens += OpenCodeCount(tokens, "output") + OpenCodeCount(tokens, "reasoning");
  const json::MemberViews cache = tokens.Object("cache");
  usage->cache_read_tokens += OpenCodeCount(cache, "read");
  usage->cache_write_tokens += OpenCodeCount(cache, "write");
}

// The fields of a log line: key=value or key="quoted value" pairs; a
// repeated key keeps its first value.
std::map<std::string, std::string, std::less<>> LogFields(std::string_view line) {
  std::map<std::string, std::string, std::less<>> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t key_start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '=') ++i;
    const std::string key(line.substr(key_start, i - key_start));
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
      }
      if (i < line.size()) ++i;
    } else {
      const size_t value_start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      value = std::string(line.substr(value_start, i - value_start));
    }
    if (!key.empty()) fields.emplace(key, std::move(value));
  }
  return fields;
}

}  // namespace

std::optional<std::string> OpenCodeJsonEvents::Reply() const {
  if (reply_text.empty()) return std::nullopt;
  return reply_text;
}

void OpenCodeJsonEvents::Accept(std::string_view line) {
  if (IsBlankText(line)) return;
  auto event = json::ParseElement(line, json::VendorInputOptions());
  if (!event || event->kind() != json::JsonElement::Kind::kObject) return;
  // One pass over the event's members; the parts asked for are read from it.
  const json::MemberViews members(*event);
  const std::optional<std::string> type = members.String("type");
  if (!type) return;
  if (*type == "step_start") {
    reply_text.clear();
    step_finished = false;
  } else if (*type == "text") {
    if (std::optional<std::string> text = members.Object("part").String("text")) reply_text += *text;
    step_finished = false;
  } else if (*type == "step_finish") {
    AddStepUsage(usage, members.Object("part"));
    step_finished = true;
  } else if (*type == "error") {
    const json::MemberViews error = members.Object("error");
    const json::MemberViews data = error.Object("data");
    const std::optional<int64_t> code = data.WholeNumber("statusCode");
    status_code = code && *code >= 100 && *code <= 599 ? std::optional<int32_t>(static_cast<int32_t>(*code))
                                                       : std::nullopt;
    std::optional<std::string> message = data.String("message");
    if (!message) message = error.String("name");
    error_message = message.value_or("opencode reported an error");
  }
}

std::optional<std::string> OpenCodeLimitLog::Match(std::string_view line) {
  const auto fields = LogFields(line);
  auto field = [&fields](std::string_view key) -> const std::string* {
    auto found = fields.find(key);
    return found == fields.end() ? nullptr : &found->second;
  };
  const std::string* level = field("level");
  const std::string* message = field("message");
  const std::string* error = field("error.error");
  if (level == nullptr || *level != "ERROR" || message == nullptr || *message != "stream error" || error == nullptr) {
    return std::nullopt;
  }
  const ClaudeCliFailure failure =
      HeadlessFailureClassifier::Classify(HeadlessFailureClassifier::StatusFromMessage(*error), *error);
  if (failure != ClaudeCliFailure::kSpendBudget) return std::nullopt;
  return *error;
}

}  // namespace drav
