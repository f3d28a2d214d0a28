/*
 * Reads conversation text from a step by matching its "type" exactly and taking its "content".
 * User and Assistant share StepContent, but only User goes on to StripUserWrapper. IsConversation
 * asks whether either gives a text, so a user step whose wrapped request is blank does not count.
 */
#include "transcripts/antigravity/antigravity_record_text.h"

#include "core/base/unicode_space.h"
#include "transcripts/transcript_text.h"

namespace drav {
namespace {

using Ext = JsonElementExtensions;

std::optional<std::string> StepContent(const JsonNode& root, std::string_view type) {
  if (Ext::Str(root, "type") != type) return std::nullopt;
  return TranscriptText::Trimmed(Ext::Str(root, "content"));
}

}  // namespace

std::optional<std::string> AntigravityRecordText::User(const JsonNode& root) {
  const auto text = StepContent(root, kUserInput);
  if (!text) return std::nullopt;
  return StripUserWrapper(*text);
}

std::optional<std::string> AntigravityRecordText::Assistant(const JsonNode& root) {
  return StepContent(root, kPlannerResponse);
}

bool AntigravityRecordText::IsConversation(const JsonNode& root) {
  return User(root).has_value() || Assistant(root).has_value();
}

std::optional<std::string> AntigravityRecordText::StripUserWrapper(std::string_view text) {
  constexpr std::string_view kOpen = "<USER_REQUEST>";
  constexpr std::string_view kClose = "</USER_REQUEST>";
  const size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(open + kOpen.size());
  // The search starts after the opening tag, so an earlier closing tag is ignored. Without a
  // closing tag the rest is kept: "<USER_REQUEST> hi " gives "hi".
  if (const size_t close = rest.find(kClose); close != std::string_view::npos) rest = rest.substr(0, close);
  rest = TrimWhiteSpace(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace drav
