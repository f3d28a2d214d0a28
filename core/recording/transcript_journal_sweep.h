#pragma once

// Deletes transcript journals ("<state>/transcripts/<stem>.jsonl") that
// nobody wrote for 30 days and whose agent neither runs nor has a pid record
// ("<state>/agents/<stem>.json"). One pass at start-up, then one a day.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/logging/log.h"
#include "core/recording/journal_path_locks.h"

namespace drav {

// Whether a journal's file-name stem belongs to an agent that runs now.
class ILiveJournalStems {
 public:
  virtual ~ILiveJournalStems() = default;
  virtual bool IsLiveJournalStem(std::string_view stem) const = 0;
};

class TranscriptJournalSweep {
 public:
  static constexpr std::chrono::hours kInterval{24};
  static constexpr std::chrono::hours kKeepFor{24 * 30};
  static constexpr std::chrono::seconds kLockWait{2};

  // `clock`, `live` and `locks` must outlive this.
  TranscriptJournalSweep(std::string state_directory, const Clock& clock, Logger logger,
                         const ILiveJournalStems& live, JournalPathLocks& locks);

  // A pass every 24 hours until `stopping`; no pass at the start.
  boost::asio::awaitable<void> RunAsync(CancelToken stopping);
  // One pass; returns at once while another runs.
  boost::asio::awaitable<void> RunOnceAsync(CancelToken cancel);

  int64_t PassesStarted() const { return started_; }
  int64_t PassesFinished() const { return finished_; }

 private:
  boost::asio::awaitable<void> SweepFileAsync(const std::string& path, std::chrono::system_clock::time_point cutoff,
                                              CancelToken cancel);

  std::string state_directory_;
  const Clock& clock_;
  Logger logger_;
  const ILiveJournalStems& live_;
  JournalPathLocks& locks_;
  std::atomic<bool> running_{false};
  std::atomic<int64_t> started_{0};
  std::atomic<int64_t> finished_{0};
};

}  // namespace drav
