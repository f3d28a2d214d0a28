/*
 * Turns a stored reading plus one observation into a new reading without touching either input.
 * Apply drives the work: it stamps the observed windows, merges them with the stored ones by limit
 * and length, then either adds block constraints for the limit signals or tests whether the
 * observation lifts the block, and last settles plan and credits. Normalize gives the marker its
 * canonical form. Merged windows and normalized constraints come out in a fixed order, which
 * Equivalent needs because it compares both lists position by position.
 */
#include "core/accounts/reading_merge.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/accounts/reading_file.h"

namespace drav {

namespace {

using Stamp = std::optional<json::DateTimeOffset>;

// A missing stamp is earlier than any present one; present ones compare by
// instant.
int Compare(const Stamp& a, const Stamp& b) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  if (a->utc_ticks == b->utc_ticks) return 0;
  return a->utc_ticks < b->utc_ticks ? -1 : 1;
}

// On a tie the first argument is kept, so an equal instant written with another offset does not
// replace the stored stamp.
Stamp Later(const Stamp& a, const Stamp& b) { return Compare(a, b) < 0 ? b : a; }

// The confirmation time counts too: a fresh observation that repeats the same share still makes
// the window differ.
bool SameWindow(const UsageWindowDto& a, const UsageWindowDto& b) {
  return a.limit_id == b.limit_id && a.window_minutes == b.window_minutes && a.used_percent == b.used_percent &&
         ReadingMerge::SameInstant(a.resets_at, b.resets_at) &&
         ReadingMerge::SameInstant(a.confirmed_at, b.confirmed_at);
}

// The signal time is part of the identity, so one limit signalled at two instants gives two
// constraints.
bool SameConstraint(const BlockConstraintDto& a, const BlockConstraintDto& b) {
  return a.limit_id == b.limit_id && a.window_minutes == b.window_minutes &&
         ReadingMerge::SameInstant(a.resets_at, b.resets_at) && ReadingMerge::SameInstant(a.signaled_at, b.signaled_at);
}

// The reset time tells two periods of one window apart, so a later one replaces the whole window,
// even with a lower share. Within one period the share never falls: 80 stored and 75 observed with
// the same reset stay 80. A window without a reset time loses to one that has it.
UsageWindowDto MergeWindow(const UsageWindowDto& existing, const UsageWindowDto& incoming) {
  const int c = Compare(incoming.resets_at, existing.resets_at);
  if (c > 0) return incoming;
  if (c < 0) return existing;
  UsageWindowDto merged = existing;
  merged.used_percent = std::max(existing.used_percent, incoming.used_percent);
  merged.confirmed_at = Later(existing.confirmed_at, incoming.confirmed_at);
  return merged;
}

std::vector<UsageWindowDto> MergeWindows(const std::vector<UsageWindowDto>& stored,
                                         const std::vector<UsageWindowDto>& observed) {
  // The key is limit and length together, so duplicates within one list are merged as well. The
  // ordered map also fixes the order of the result, whatever order the inputs had.
  std::map<std::pair<std::string, int32_t>, UsageWindowDto> by_key;
  for (const std::vector<UsageWindowDto>* list : {&stored, &observed}) {
    for (const UsageWindowDto& window : *list) {
      auto key = std::make_pair(window.limit_id, window.window_minutes);
      auto found = by_key.find(key);
      if (found == by_key.end()) {
        by_key.emplace(std::move(key), window);
      } else {
        found->second = MergeWindow(found->second, window);
      }
    }
  }
  std::vector<UsageWindowDto> merged;
  merged.reserve(by_key.size());
  for (auto& [key, window] : by_key) merged.push_back(std::move(window));
  return merged;
}

const UsageWindowDto* Find(const std::vector<UsageWindowDto>& windows, const std::string& id, int32_t minutes) {
  for (const UsageWindowDto& window : windows) {
    if (window.limit_id == id && window.window_minutes == minutes) return &window;
  }
  return nullptr;
}

// Yields at least one constraint for each signal. A signal naming both limit and length maps to
// that one window; one naming less is matched against the merged windows, and those at 100 or more
// are taken as the reached ones. With windows at 100 and 40 and a signal naming neither, only the
// first is constrained. The fallback has no reset time.
std::vector<BlockConstraintDto> ConstraintsOf(const LimitSignal& signal, const json::DateTimeOffset& produced,
                                              const std::vector<UsageWindowDto>& observed,
                                              const std::vector<UsageWindowDto>& stored,
                                              const std::vector<UsageWindowDto>& merged) {
  const BlockConstraintDto fallback{signal.limit_id, signal.window_minutes, std::nullopt, produced};
  if (signal.unbounded) return {fallback};
  if (signal.limit_id && signal.window_minutes) {
    const UsageWindowDto* window = Find(observed, *signal.limit_id, *signal.window_minutes);
    // The observation's own window is preferred; the stored one only supplies a reset time when
    // the observation left the window out.
    if (!window) window = Find(stored, *signal.limit_id, *signal.window_minutes);
    BlockConstraintDto constraint = fallback;
    if (window) constraint.resets_at = window->resets_at;
    return {constraint};
  }
  std::vector<const UsageWindowDto*> candidates;
  for (const UsageWindowDto& window : merged) {
    if (!signal.limit_id || window.limit_id == *signal.limit_id) candidates.push_back(&window);
  }
  std::vector<const UsageWindowDto*> reached;
  for (const UsageWindowDto* window : candidates) {
    if (window->used_percent >= 100) reached.push_back(window);
  }
  // A named limit with a single window leaves no doubt which one is meant, even below 100. With
  // several below 100 the choice would be a guess, so the fallback is used.
  if (reached.empty() && signal.limit_id && candidates.size() == 1) reached = candidates;
  if (reached.empty()) return {fallback};
  std::vector<BlockConstraintDto> constraints;
  for (const UsageWindowDto* window : reached) {
    constraints.push_back(BlockConstraintDto{window->limit_id, window->window_minutes, window->resets_at, produced});
  }
  return constraints;
}

BlockedMarkerDto Signal(BlockedMarkerDto marker, const ReadingObservation& observation,
                        const std::vector<UsageWindowDto>& observed, const std::vector<UsageWindowDto>& stored,
                        const std::vector<UsageWindowDto>& merged) {
  const Stamp produced = observation.produced_at;
  // A signal produced at or before the last clear is already answered by it. Observations may thus
  // arrive out of order without blocking the account again.
  if (marker.cleared_at && Compare(produced, marker.cleared_at) <= 0) return marker;
  for (const LimitSignal& signal : observation.limits) {
    for (BlockConstraintDto& constraint : ConstraintsOf(signal, observation.produced_at, observed, stored, merged)) {
      // Repeated signals may add duplicates here; Normalize removes them at the end of Apply.
      marker.constraints.push_back(std::move(constraint));
    }
  }
  marker.blocked_at = Later(marker.blocked_at, produced);
  return marker;
}

// Decides against the reading as it was before the merge. The observation must be strictly newer
// than both the block and the last clear, and each window it reports must be below 100. A reading
// that was never blocked can pass too, since missing stamps count as earliest; its clear time then
// still advances.
bool Clears(const AccountReadingDto& reading, const BlockedMarkerDto& marker, const ReadingObservation& observation) {
  const Stamp produced = observation.produced_at;
  if (!observation.fresh || !observation.limit_state_known || observation.limit_reached_reported) return false;
  if (observation.windows.empty()) return false;
  if (Compare(produced, marker.blocked_at) <= 0 || Compare(produced, marker.cleared_at) <= 0) return false;
  for (const UsageWindowDto& window : observation.windows) {
    if (window.used_percent >= 100) return false;
  }
  for (const UsageWindowDto& window : reading.windows) {
    // A stored window whose period ended by the time of the observation need not be covered. With
    // stored resets at 12:00 and 18:00, an observation produced at 13:00 must include only the
    // second. A window without a reset time must be covered.
    if (window.resets_at && Compare(window.resets_at, produced) <= 0) continue;
    if (!Find(observation.windows, window.limit_id, window.window_minutes)) return false;
  }
  return true;
}

// Missing first, then ascending.
template <class T>
int CompareOptional(const std::optional<T>& a, const std::optional<T>& b) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  if (*a == *b) return 0;
  return *a < *b ? -1 : 1;
}

}  // namespace

bool ReadingMerge::SameInstant(const Stamp& a, const Stamp& b) { return Compare(a, b) == 0; }

AccountReadingDto ReadingMerge::Empty(int64_t generation) {
  AccountReadingDto reading;
  reading.generation = generation;
  return reading;
}

ReadingFile ReadingFile::Empty(int64_t generation) {
  // The sessions are an empty list, not none, because ReadingStore::Parse takes none as the mark
  // of an unusable file.
  return ReadingFile{ReadingMerge::Empty(generation), std::vector<ReadingSession>{}, std::nullopt};
}

std::optional<BlockedMarkerDto> ReadingMerge::Normalize(const std::optional<json::DateTimeOffset>& blocked_at,
                                                        const std::optional<json::DateTimeOffset>& cleared_at,
                                                        std::vector<BlockConstraintDto> constraints) {
  std::vector<BlockConstraintDto> kept;
  for (BlockConstraintDto& constraint : constraints) {
    if (cleared_at && Compare(constraint.signaled_at, cleared_at) <= 0) continue;
    const bool seen = std::any_of(kept.begin(), kept.end(),
                                  [&](const BlockConstraintDto& k) { return SameConstraint(k, constraint); });
    if (!seen) kept.push_back(std::move(constraint));
  }
  // Ordered by signal time first, then by the remaining fields, so equal sets of constraints give
  // equal lists for Equivalent.
  std::stable_sort(kept.begin(), kept.end(), [](const BlockConstraintDto& a, const BlockConstraintDto& b) {
    if (int c = Compare(a.signaled_at, b.signaled_at); c != 0) return c < 0;
    if (int c = CompareOptional(a.limit_id, b.limit_id); c != 0) return c < 0;
    if (int c = CompareOptional(a.window_minutes, b.window_minutes); c != 0) return c < 0;
    return Compare(a.resets_at, b.resets_at) < 0;
  });
  // A marker without constraints is kept while it has either time: Signal and Clears need them to
  // reject older observations.
  if (!blocked_at && !cleared_at && kept.empty()) return std::nullopt;
  return BlockedMarkerDto{blocked_at, cleared_at, std::move(kept)};
}

AccountReadingDto ReadingMerge::Apply(const AccountReadingDto& reading, const ReadingObservation& observation) {
  const Stamp produced = observation.produced_at;
  std::vector<UsageWindowDto> observed = observation.windows;
  // Overwrites whatever the observation carried. A window that is not fresh has no confirmation
  // time, so on an equal reset time MergeWindow keeps the stored one.
  for (UsageWindowDto& window : observed) window.confirmed_at = observation.fresh ? produced : std::nullopt;
  AccountReadingDto result;
  result.generation = reading.generation;
  result.windows = MergeWindows(reading.windows, observed);
  BlockedMarkerDto marker = reading.blocked.value_or(BlockedMarkerDto{});
  // An observation with limit signals never clears, even when the signals are too old to block.
  if (!observation.limits.empty()) {
    marker = Signal(std::move(marker), observation, observed, reading.windows, result.windows);
  } else if (Clears(reading, marker, observation)) {
    marker.cleared_at = produced;
  }
  const bool carries = observation.plan || observation.credits;
  // An equal time still replaces, and a reading without a metadata time accepts any observation
  // that carries something. An observation with only a plan keeps the stored credits but moves the
  // shared time for both.
  if (carries && Compare(produced, reading.metadata_at) >= 0) {
    result.plan = observation.plan ? observation.plan : reading.plan;
    result.credits = observation.credits ? observation.credits : reading.credits;
    result.metadata_at = produced;
  } else {
    result.plan = reading.plan;
    result.credits = reading.credits;
    result.metadata_at = reading.metadata_at;
  }
  result.blocked = Normalize(marker.blocked_at, marker.cleared_at, std::move(marker.constraints));
  return result;
}

bool ReadingMerge::Equivalent(const AccountReadingDto& a, const AccountReadingDto& b) {
  if (a.generation != b.generation || a.plan != b.plan || a.credits != b.credits) return false;
  if (!ReadingMerge::SameInstant(a.metadata_at, b.metadata_at)) return false;
  // The four-iterator form also compares the lengths, so a list that is a prefix of the other is
  // not equal.
  if (!std::equal(a.windows.begin(), a.windows.end(), b.windows.begin(), b.windows.end(), SameWindow)) return false;
  if (a.blocked.has_value() != b.blocked.has_value()) return false;
  if (!a.blocked) return true;
  const BlockedMarkerDto& x = *a.blocked;
  const BlockedMarkerDto& y = *b.blocked;
  return ReadingMerge::SameInstant(x.blocked_at, y.blocked_at) &&
         ReadingMerge::SameInstant(x.cleared_at, y.cleared_at) &&
         std::equal(x.constraints.begin(), x.constraints.end(), y.constraints.begin(), y.constraints.end(),
                    SameConstraint);
}

}  // namespace drav
