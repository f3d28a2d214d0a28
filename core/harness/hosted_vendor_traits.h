#pragma once

// What the daemon does differently for a hosted vendor beyond its own
// launcher, runtime and recorder: one row per harness, keyed by its id, so
// that shared code asks the vendor's row and never compares its name. A
// vendor id the registry does not know has the row of no traits.

#include <array>
#include <optional>
#include <string_view>

#include "core/harness/harness_names.h"

namespace drav {

struct HostedVendorTraits {
  HarnessId harness = HarnessId::kClaude;
  // Its session id is chosen before the program starts, so the transcript
  // is known before it is written.
  bool pins_session_id = false;
  // A reviewer certification compares the version of the program
  // installed now.
  bool certifies_installed_version = false;
  // Its terminal draws start-up dialogs that the daemon reads off the
  // screen (and an unattended reviewer can be wedged on).
  bool reads_start_dialogs = false;
  // It compacts its conversation when "/compact" is typed at its terminal.
  bool compacts_on_command = false;
  // Its transcript carries the session's own title.
  bool titles_in_transcript = false;
  // What is typed into it through the daemon is logged, and its rows are
  // stamped from that log.
  bool logs_typed_input = false;
  // A recording of its main session warms the policy judge up.
  bool warms_judge = false;
  // Its spooled transcript batches wait behind the session's upload
  // barrier and quarantine.
  bool spool_barrier = false;

  // The row of `vendor`; for an unknown id, a row of no traits (whose
  // `harness` means nothing).
  static HostedVendorTraits Of(std::string_view vendor);
};

// In harness order.
inline constexpr std::array<HostedVendorTraits, kHarnessCount> kHostedVendorTraits{{
    {.harness = HarnessId::kClaude,
     .pins_session_id = true,
     .certifies_installed_version = true,
     .reads_start_dialogs = true,
     .compacts_on_command = true,
     .titles_in_transcript = true,
     .logs_typed_input = true,
     .warms_judge = true},
    {.harness = HarnessId::kCodex, .compacts_on_command = true},
    {.harness = HarnessId::kCursor, .spool_barrier = true},
    {.harness = HarnessId::kCopilot},
    {.harness = HarnessId::kGemini},
    {.harness = HarnessId::kKiro},
    {.harness = HarnessId::kPi},
    {.harness = HarnessId::kOpenCode},
    {.harness = HarnessId::kAntigravity},
    {.harness = HarnessId::kMistralVibe},
    {.harness = HarnessId::kGrok},
    {.harness = HarnessId::kMuse},
}};

inline HostedVendorTraits HostedVendorTraits::Of(std::string_view vendor) {
  const std::optional<HarnessId> id = HarnessNames::From(vendor);
  if (!id) return HostedVendorTraits{};
  return kHostedVendorTraits[static_cast<size_t>(*id)];
}

}  // namespace drav
