#pragma once

// Folds one usage observation into an account's reading: the window that
// resets later wins (the larger share on a tie), plan and credits follow the
// newest observation that carries them, limit signals block the account and
// a fresh observation that covers every window still in its period clears
// it. Pure: no clock, no input or output. Time stamps compare as instants.

#include <cstdint>

#include "core/contracts/accounts_snapshot.h"
#include "core/harness/codex/codex_rate_limits.h"

namespace drav {

struct ReadingMerge {
  static AccountReadingDto Empty(int64_t generation);
  static AccountReadingDto Apply(const AccountReadingDto& reading, const ReadingObservation& observation);
  // The same content: time stamps compared as instants, whatever their
  // offsets.
  static bool Equivalent(const AccountReadingDto& a, const AccountReadingDto& b);
  // Both absent, or both present at the same instant, whatever their
  // offsets.
  static bool SameInstant(const std::optional<json::DateTimeOffset>& a, const std::optional<json::DateTimeOffset>& b);
  // The marker of (blocked_at, cleared_at, constraints): constraints
  // signalled after the clear only, without duplicates, in order; none when
  // nothing is left.
  static std::optional<BlockedMarkerDto> Normalize(const std::optional<json::DateTimeOffset>& blocked_at,
                                                   const std::optional<json::DateTimeOffset>& cleared_at,
                                                   std::vector<BlockConstraintDto> constraints);
};

}  // namespace drav
