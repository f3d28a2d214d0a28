#pragma once

// The daemon recorder's claims on the sources it records, as a launch and
// the local clients see them: a claim taken before a launch (within a short
// wait for the source's gate), whether this daemon holds a source (and
// holds it fresh on disk), and a claim given back before its recording
// started. The tracked sources keep the claims. Loop-only.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/logging/log.h"
#include "daemon/recording/tracked_sources.h"
#include "recording/recorded_source.h"

namespace drav {

class SourceClaims {
 public:
  static constexpr std::chrono::seconds kGateWait{1};

  // Every reference outlives the claims.
  SourceClaims(TrackedSources& sources, const Clock& time, const Logger& logger)
      : sources_(sources), time_(time), logger_(logger) {}

  // Takes the source's claim, or answers whether this daemon already holds it.
  boost::asio::awaitable<bool> ClaimAsync(RecordedSource source, CancelToken cancel);
  bool Holds(const std::string& key) const;
  bool HoldsFresh(const std::string& key) const;
  // Forgets a source whose recording never started; false when it is not
  // tracked.
  bool ReleaseClaim(const RecordedSource& source);

 private:
  TrackedSources& sources_;
  const Clock& time_;
  const Logger& logger_;
};

}  // namespace drav
