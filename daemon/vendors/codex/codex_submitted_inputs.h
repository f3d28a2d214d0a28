#pragma once

// Which text was submitted to a Codex thread under which dispatch id, for a
// short while: when Codex echoes a submitted text back as a user message,
// Stamp gives the echo the dispatch id that caused it. The oldest entry with
// the same text is taken first, and each entry stamps at most one echo;
// entries older than ten minutes are forgotten.
//
// Loop-only.

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "core/async/clock.h"
#include "core/contracts/relay_records.h"
#include "core/json/values.h"

namespace drav {

class CodexSubmittedInputs {
 public:
  static constexpr std::chrono::seconds kLifetime{600};

  explicit CodexSubmittedInputs(const Clock& clock) : clock_(clock) {}

  using Handle = uint64_t;
  Handle Add(std::string text, std::optional<json::Guid> dispatch_id);
  // Forgets the entry, when it is still kept (the input failed or was
  // cancelled, so no echo will come).
  void Remove(Handle handle);
  // A user message echo (not ephemeral, with text and no dispatch id yet)
  // with the dispatch id of the oldest entry of the same text; any other
  // envelope unchanged.
  AcpEventEnvelope Stamp(AcpEventEnvelope envelope);

 private:
  struct Entry {
    Handle handle;
    std::string text;
    std::optional<json::Guid> dispatch_id;
    Clock::SteadyTime added;
  };
  void DropExpired();

  const Clock& clock_;
  std::list<Entry> entries_;
  Handle next_handle_ = 0;
};

}  // namespace drav
