#include "recording/transcript_line_text.h"
#include "recording/recorder_log.h"

#include "core/base/text_pattern.h"
#include "core/base/unicode_space.h"
#include "core/fs/shared_read.h"
#include "core/recording/watch_state.h"
#include "recording/recorder_beats.h"
#include "recording/vendor_line_reading.h"
#include "transcripts/json_element_extensions.h"

namespace drav {
namespace {

const TextPattern& CommandNameRx() {
  static const TextPattern pattern("<command-name>(.*?)</command-name>");
  return pattern;
}

bool IsBlank(std::string_view text) { return TrimWhiteSpace(text).empty(); }

std::optional<JsonDocument> ParseLine(std::string_view line) {
  auto parsed = JsonDocument::Parse(std::string(line));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::optional<std::string> TranscriptLineText::TryExtractUserText(std::string_view line, std::string_view vendor,
                                                                  OnceLog& log) {
  return VendorLineReading::For(vendor).user(line, log);
}

std::optional<std::string> TranscriptLineText::TryExtractAssistantText(std::string_view line, std::string_view vendor) {
  const auto parsed = ParseLine(line);
  if (!parsed) return std::nullopt;
  return VendorLineReading::For(vendor).assistant(parsed->Root());
}

bool TranscriptLineText::IsEvent(std::string_view line, std::string_view vendor) {
  const auto parsed = ParseLine(line);
  if (!parsed) return false;
  return VendorLineReading::For(vendor).is_event(parsed->Root());
}

bool TranscriptLineText::IsRealTurnLine(std::string_view line, std::string_view vendor, OnceLog& log) {
  const VendorLineReading& reading = VendorLineReading::For(vendor);
  if (reading.is_real_turn != nullptr && reading.turn_rule_replaces_text) return reading.is_real_turn(line);
  if (TryExtractAssistantText(line, vendor)) return true;
  if (const auto user = TryExtractUserText(line, vendor, log)) {
    if (!IsBlank(*user) && !CommandNameRx().Find(*user)) return true;
  }
  return reading.is_real_turn != nullptr && reading.is_real_turn(line);
}

bool TranscriptLineText::ShouldFlushBuffer(const std::vector<std::string>& held, std::string_view vendor,
                                           OnceLog& log) {
  if (held.size() >= kFlushThreshold) return true;
  for (const std::string& line : held) {
    if (IsRealTurnLine(line, vendor, log)) return true;
  }
  return false;
}

bool TranscriptLineText::UnsentLinesHoldRealTurn(const std::string& path, int32_t sent, std::string_view vendor,
                                                 OnceLog& log) {
  auto reader = SharedLineReader::Open(path);
  if (!reader) return !IsMissingPath(reader.error().system) && !reader.error().Is(ErrorReason::kNotFound);
  int32_t number = 0;
  while (auto line = reader->Next()) {
    if (number++ < sent || IsBlank(*line)) continue;
    if (IsRealTurnLine(*line, vendor, log)) return true;
  }
  // A read that failed part way: what could not be inspected is sent.
  return reader->error().has_value();
}

void TranscriptLineText::SetFirstUserText(WatchState& state, const std::string& text, RecorderLog& log) {
  if (const auto match = CommandNameRx().Find(text)) {
    log.Log(recorder_log::kLogSlashCommandSkipped, match->Group(text, 1).value_or(""));
    return;
  }
  state.first_user_text = text;
}

}  // namespace drav
