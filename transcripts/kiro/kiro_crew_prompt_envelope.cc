/*
 * Finds the person's request inside a Kiro Crew prompt by plain text search. AfterMarker decides
 * whether a text is a complete envelope and where its request starts; RequestStart and
 * IsEmptyRequest split that answer by whether the rest is blank, and Unwrap builds on
 * RequestStart. IsCutOff works apart from them, on texts that have no marker.
 */
#include "transcripts/kiro/kiro_crew_prompt_envelope.h"

#include <string>

#include "core/base/unicode_space.h"
#include "core/base/utf16_length.h"

namespace drav {
namespace {

constexpr std::string_view kPrefixes[] = {"[AGENT SYSTEM PROMPT]", "[RUNTIME]"};
constexpr std::string_view kRuntimeLine = "[RUNTIME] KiroCrew ";
constexpr std::string_view kMarker = "[CURRENT USER REQUEST -- respond to this]\n";
constexpr size_t kCutOffUnits = 32767;

bool StartsWithPrefix(std::string_view text) {
  for (std::string_view prefix : kPrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// Where the text after the marker of a complete envelope begins, blank or
// not.
std::optional<size_t> AfterMarker(std::string_view text) {
  if (!StartsWithPrefix(text)) return std::nullopt;
  // The first marker wins, so one repeated inside the request stays part of the request.
  const size_t marker = text.find(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, marker);
  // The runtime line must open the text or a later line before the marker; one after the marker
  // belongs to the request and does not count.
  const bool runtime = (text.starts_with(kRuntimeLine) && marker >= kRuntimeLine.size()) ||
                       before.find("\n" + std::string(kRuntimeLine)) != std::string_view::npos;
  if (!runtime) return std::nullopt;
  return marker + kMarker.size();
}

}  // namespace

std::optional<size_t> KiroCrewPromptEnvelope::RequestStart(std::string_view text) {
  const std::optional<size_t> start = AfterMarker(text);
  if (!start || IsBlankText(text.substr(*start))) return std::nullopt;
  return start;
}

bool KiroCrewPromptEnvelope::IsEmptyRequest(std::string_view text) {
  const std::optional<size_t> start = AfterMarker(text);
  return start && IsBlankText(text.substr(*start));
}

std::string_view KiroCrewPromptEnvelope::Unwrap(std::string_view text) {
  const std::optional<size_t> start = RequestStart(text);
  return start ? text.substr(*start) : text;
}

bool KiroCrewPromptEnvelope::IsCutOff(std::string_view text) {
  if (!text.starts_with("[AGENT SYSTEM PROMPT]") && !text.starts_with(kRuntimeLine)) return false;
  if (text.find(kMarker) != std::string_view::npos) return false;
  // Exactly 32767 units counts as cut off, 32766 does not.
  return Utf16Length(text) >= kCutOffUnits;
}

}  // namespace drav
