#include "recording/redaction/capture_records.h"

#include <stdexcept>
#include <utility>

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(drav::CaptureLossMarker)
DRAV_JSON_INSTANTIATE(drav::HeldLine)

namespace drav {

CaptureLossMarker CaptureLossMarker::Make(std::string reason, int32_t input_utf16_length, int32_t input_utf8_bytes) {
  CaptureLossMarker marker;
  marker.reason = std::move(reason);
  marker.input_utf16_length = input_utf16_length;
  marker.input_utf8_bytes = input_utf8_bytes;
  return marker;
}

std::string_view CaptureLossMarker::ReasonName(RedactionLossReason reason) {
  switch (reason) {
    case RedactionLossReason::kInputLimit:
    case RedactionLossReason::kMalformedInput:
    case RedactionLossReason::kRegexTimeout:
    case RedactionLossReason::kRecordBudget:
    case RedactionLossReason::kOutputLimit:
      return RedactionLossReasonWireName(reason);
  }
  throw std::out_of_range("Specified argument was out of the range of valid values. (Parameter 'reason')");
}

std::string CaptureLossMarker::Line() const {
  // The fixed members cannot be changed by a reader: a marker always says
  // what it is.
  CaptureLossMarker fixed = *this;
  fixed.type = std::string(kType);
  fixed.version = kVersion;
  return json::Write(fixed).value();
}

std::string WriteHeldLine(const HeldLine& held) {
  // Relaxed escaping keeps the offset readable as "+00:00" in the file; the
  // value read back is the same either way.
  json::Options options = json::ContextOptions();
  options.escaping = json::Escaping::kRelaxed;
  return json::Write(held, options).value();
}

Result<HeldLine> ReadHeldLine(std::string_view text) { return json::Read<HeldLine>(text); }

}  // namespace drav
