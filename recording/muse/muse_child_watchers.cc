/*
 * Decides which child recorders to stop and which to start again, from result counts, log write
 * times and the clock passed in. SelectStops picks settled children, Stop asks the host and hands
 * the confirmed ones to Stopped, and Reengaged later draws only from those stopped keys. The maps
 * they share are changed without a lock, so calls must not overlap.
 */
#include "recording/muse/muse_child_watchers.h"

#include <algorithm>
#include <utility>

#include "core/async/await_all.h"

namespace drav {

namespace asio = boost::asio;

// Failures 1 to 5 give waits of 5, 10, 20, 40 and 60 s, the last cut down from 80. The count
// starts over only once a caller erases the key from backoffs.
std::chrono::seconds MuseChildWatchers::SpawnFailed(const std::string& key, Time now) {
  const auto found = backoffs.find(key);
  const int failures = found == backoffs.end() ? 1 : found->second.failures + 1;
  // 5 s times 2^(failures - 1), the exponent capped well before overflow.
  const int doublings = std::min(failures - 1, 16);
  const std::chrono::seconds delay = std::min(kFirstBackoff * (int64_t{1} << doublings), kLongestBackoff);
  backoffs.insert_or_assign(key, Backoff{.failures = failures, .next_attempt = now + delay, .delay = delay});
  return delay;
}

std::optional<std::chrono::seconds> MuseChildWatchers::RetryDelay(const std::string& key) const {
  const auto found = backoffs.find(key);
  if (found == backoffs.end()) return std::nullopt;
  return found->second.delay;
}

std::vector<std::string> MuseChildWatchers::SelectStops(const std::map<std::string, int>& counts, Time now) {
  std::vector<std::string> chosen;
  bool waiting = false;
  for (const auto& [key, child] : children) {
    const auto counted = counts.find(key);
    const int count = counted == counts.end() ? 0 : counted->second;
    const auto stopped_at = stop_counts.find(key);
    // A child stopped at count 2 qualifies again only at 3. A missing entry counts as 0 on either
    // side, so a child without a result is never chosen.
    if (count <= (stopped_at == stop_counts.end() ? 0 : stopped_at->second)) continue;
    auto observed = observations.find(key);
    if (observed == observations.end() || observed->second.count != count) {
      observed = observations.insert_or_assign(key, Observed{.count = count, .at = now}).first;
    }
    // With the count first seen at second 100 and the recorder started at 104, the stop is due
    // from 114.
    const Time anchor = std::max(observed->second.at, child.spawned_at);
    if (now - anchor < kSettle) {
      waiting = true;
      continue;
    }
    chosen.push_back(key);
  }
  // While a child is still settling, this makes the next drain look again even if it brings no new
  // result.
  recheck_due = waiting;
  pending_stops = std::set<std::string>(chosen.begin(), chosen.end());
  return chosen;
}

asio::awaitable<int> MuseChildWatchers::Stop(IChildRecorders& host, std::vector<std::string> keys,
                                             std::map<std::string, int> counts) {
  std::vector<asio::awaitable<bool>> stops;
  stops.reserve(keys.size());
  for (const std::string& key : keys) stops.push_back(host.StopChildAsync(key));
  const std::vector<bool> answers = co_await AwaitAll(std::move(stops));
  std::vector<std::string> done;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (answers[i]) done.push_back(keys[i]);
  }
  // Keys the host did not confirm stay in pending_stops, which keeps RecheckPending true.
  Stopped(done, counts);
  co_return static_cast<int>(done.size());
}

void MuseChildWatchers::Stopped(const std::vector<std::string>& keys, const std::map<std::string, int>& counts) {
  for (const std::string& key : keys) {
    const auto counted = counts.find(key);
    stop_counts.insert_or_assign(key, counted == counts.end() ? 0 : counted->second);
    stopped_keys.insert(key);
    pending_stops.erase(key);
  }
}

std::vector<std::string> MuseChildWatchers::Reengaged(const LastWriteTime& last_write_time, Time now) {
  std::vector<std::string> restarted;
  const std::set<std::string> snapshot = stopped_keys;
  for (const std::string& key : snapshot) {
    if (const auto backoff = backoffs.find(key); backoff != backoffs.end() && backoff->second.next_attempt > now) {
      continue;
    }
    const auto child = children.find(key);
    if (child == children.end()) continue;
    const std::string log = child->second.log;
    const std::optional<Time> written = last_write_time(log);
    const auto stamp = log_stamps.find(log);
    // A missing stamp, or a file that has since become unreadable, also counts as a change.
    if (stamp == log_stamps.end() || stamp->second != written) {
      log_stamps.insert_or_assign(log, written);
    } else if (!retry_set.contains(key)) {
      continue;
    }
    stopped_keys.erase(key);
    child->second = Child{.log = log, .spawned_at = now};
    restarted.push_back(key);
  }
  return restarted;
}

}  // namespace drav
