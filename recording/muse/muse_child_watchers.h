#pragma once

// What the Muse housekeeping of one recorded parent remembers across
// drains: the children whose recorder started, the ones stopped and at
// which result count, the ones waiting for their result to settle, and the
// failed restarts with the earliest next attempt. A failed restart backs
// off 5 s, doubling up to 60 s; a child with a new result is stopped once
// its count held still for 10 s (and not sooner than 10 s after its
// recorder started); a stopped child is restarted when its log is written
// again or its last restart failed. Used by one housekeeping path at a time.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "recording/child_recorders.h"

namespace drav {

class MuseChildWatchers {
 public:
  using Time = std::chrono::system_clock::time_point;
  // A file's last write time; none when it cannot be examined.
  using LastWriteTime = std::function<std::optional<Time>(const std::string& path)>;

  static constexpr std::chrono::seconds kFirstBackoff{5};
  static constexpr std::chrono::seconds kLongestBackoff{60};
  static constexpr std::chrono::seconds kSettle{10};

  struct Child {
    std::string log;
    // When its recorder was last started.
    Time spawned_at;
    bool operator==(const Child&) const = default;
  };
  struct Observed {
    int count = 0;
    // When that count was first seen.
    Time at;
    bool operator==(const Observed&) const = default;
  };
  struct Backoff {
    // Consecutive failed starts.
    int failures = 0;
    Time next_attempt;
    // The wait before that attempt.
    std::chrono::seconds delay{0};
    bool operator==(const Backoff&) const = default;
  };

  // Children are keyed by the parent session id, "-" and the child's
  // agent id.
  std::map<std::string, Child> children;
  // The result count at each child's last stop.
  std::map<std::string, int> stop_counts;
  std::set<std::string> stopped_keys;
  // Child log path to the drains it was skipped for want of a label.
  std::map<std::string, int> label_misses;
  // Child log path to its last write time as seen at a stop or a restart
  // check; none when the file could not be examined.
  std::map<std::string, std::optional<Time>> log_stamps;
  std::set<std::string> pending_stops;
  std::map<std::string, Observed> observations;
  // Children whose last restart failed: restarted once their back-off has
  // passed, whether or not their log changed.
  std::set<std::string> retry_set;
  std::map<std::string, Backoff> backoffs;
  bool recheck_due = false;

  bool RecheckPending() const { return recheck_due || !pending_stops.empty(); }
  // Records a failed restart; the wait before the next attempt.
  std::chrono::seconds SpawnFailed(const std::string& key, Time now);
  // The wait after the last failed restart of `key`; none while it has
  // not failed since it last started.
  std::optional<std::chrono::seconds> RetryDelay(const std::string& key) const;
  // The children whose result count grew past their last stop's and held
  // still for the settle time.
  std::vector<std::string> SelectStops(const std::map<std::string, int>& counts, Time now);
  // Stops all of `keys` at once through the host; how many stopped.
  boost::asio::awaitable<int> Stop(IChildRecorders& host, std::vector<std::string> keys,
                                   std::map<std::string, int> counts);
  void Stopped(const std::vector<std::string>& keys, const std::map<std::string, int>& counts);
  // The stopped children to restart now, each given a new start time.
  std::vector<std::string> Reengaged(const LastWriteTime& last_write_time, Time now);
};

}  // namespace drav
