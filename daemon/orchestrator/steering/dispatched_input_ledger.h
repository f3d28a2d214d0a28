#pragma once

// What happened to each server dispatch of typed input, so that a dispatch
// the server sends again is answered from here and never typed twice. An
// entry lives 900 s after it was last touched.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/async/clock.h"
#include "core/json/values.h"

namespace drav {

// 0 is never stored: it answers for an id the ledger does not know.
enum class DispatchState : int32_t { kUnknown = 0, kInFlight = 1, kTaken = 2, kDropped = 3 };

struct DispatchLookup {
  DispatchState state = DispatchState::kUnknown;
  std::optional<std::string> reason;
  bool operator==(const DispatchLookup&) const = default;
};

class DispatchedInputLedger {
 public:
  static constexpr std::chrono::seconds kRetention{900};

  // `clock` must outlive the ledger.
  explicit DispatchedInputLedger(const Clock& clock) : clock_(clock) {}

  // Drops entries untouched for more than the retention, then answers the
  // id's entry (touching it) or inserts it in flight and answers kUnknown.
  DispatchLookup Admit(const json::Guid& id);
  DispatchLookup Peek(const json::Guid& id) const;
  // Only a known id changes; taken never overrides dropped.
  void Settle(const json::Guid& id, DispatchState state, std::optional<std::string> reason);
  void Forget(const json::Guid& id);
  size_t Size() const;

 private:
  struct Entry {
    std::optional<std::string> reason;
    DispatchState state = DispatchState::kInFlight;
    std::chrono::system_clock::time_point at;
  };

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace drav
