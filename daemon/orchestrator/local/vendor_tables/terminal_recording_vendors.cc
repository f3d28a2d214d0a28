// What this daemon records of each vendor's terminal sessions: one row a
// harness, in harness order, so that a vendor without its row does not
// compile.

#include "daemon/orchestrator/local/terminal_recording_vendors.h"

#include <array>

namespace drav {

namespace {

constexpr std::array<TerminalRecordingVendor, kHarnessCount> kTerminalVendors{{
    {HarnessId::kClaude, "Claude", "it is not a transcript of that session under the Claude projects the hook resolved",
     true},
    {HarnessId::kCodex, {}, {}},
    {HarnessId::kCursor, "Cursor", "it is not an agent transcript of that session under this daemon's Cursor folder"},
    {HarnessId::kCopilot, "Copilot", "it is not the events log of that session under this daemon's Copilot home"},
    {HarnessId::kGemini, "Gemini", "it is not a chat log of that session under this daemon's Gemini home"},
    {HarnessId::kKiro, "Kiro", "it is not a transcript of that session under this daemon's Kiro home"},
    {HarnessId::kPi, {}, {}},
    {HarnessId::kOpenCode, "OpenCode", "it is not a transcript of that session under this daemon's OpenCode data"},
    {HarnessId::kAntigravity, "Antigravity",
     "it is not the step transcript of that conversation under this daemon's Antigravity root"},
    {HarnessId::kMistralVibe, "Mistral Vibe",
     "it is not the live transcript of that session under this daemon's configuration"},
    {HarnessId::kGrok, "Grok", "it is not the session log of that session under this daemon's Grok home"},
    {HarnessId::kMuse, "Muse", "it is not the log of that session under this daemon's Muse sessions"},
}};
static_assert(RowsInHarnessOrder(kTerminalVendors, &TerminalRecordingVendor::harness),
              "one terminal-recording row a harness, in harness order");

}  // namespace

std::optional<TerminalRecordingVendor> TerminalRecordingVendors::Of(const std::optional<std::string>& vendor) {
  if (!vendor) return std::nullopt;
  const std::optional<HarnessId> harness = HarnessNames::FromIgnoringCase(*vendor);
  if (!harness) return std::nullopt;
  const TerminalRecordingVendor& row = kTerminalVendors[static_cast<size_t>(*harness)];
  if (row.name.empty()) return std::nullopt;
  return row;
}

bool TerminalRecordingVendors::HandsOverTranscript(const std::optional<std::string>& vendor) {
  const std::optional<TerminalRecordingVendor> known = Of(vendor);
  return known && known->hands_over_transcript;
}

}  // namespace drav
