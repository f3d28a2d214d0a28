#pragma once

// What this daemon records of each vendor's terminal sessions: the vendor's
// name as the log names it, the refusal of a path that is not where the
// vendor keeps the session's transcript, and whether the request hands over
// the transcript's path, its subagents' too (the other vendors' transcripts
// are found by the recording's own scans). Each vendor's row is in
// vendor_tables/terminal_recording_vendors.cc.

#include <optional>
#include <string>
#include <string_view>

#include "core/contracts/vendor_facts.h"

namespace drav {

struct TerminalRecordingVendor {
  HarnessId harness;
  // Empty: none of its terminal sessions is recorded.
  std::string_view name;
  std::string_view not_there;
  bool hands_over_transcript = false;
};

struct TerminalRecordingVendors {
  // The row of `vendor`, compared ignoring ASCII case; none for no vendor,
  // an id that names no harness and a vendor none of whose terminal
  // sessions is recorded.
  static std::optional<TerminalRecordingVendor> Of(const std::optional<std::string>& vendor);
  // Whether the vendor's hooks hand over its transcripts' paths.
  static bool HandsOverTranscript(const std::optional<std::string>& vendor);
};

}  // namespace drav
