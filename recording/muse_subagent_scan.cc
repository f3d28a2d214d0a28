/*
 * Starts recorders for new Muse child logs and, in a second step, restarts or stops the recorders
 * of known children. ScanMuseSubagents fills the watcher set that StopFinishedMuseChildren works
 * from, and both share its back-off entries. A child passes through label, start post and recorder
 * start in that order, and one held up at any of them is taken up again by a later scan.
 */
#include "recording/muse_subagent_scan.h"

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "core/base/guid_text.h"
#include "core/fs/shared_read.h"
#include "recording/recorder_log.h"
#include "transcripts/muse/muse_subagent_discovery.h"

namespace drav {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Drains a child may wait for its label before it is taken without one.
constexpr int kMuseLabelWaits = 3;

RecordingSource MuseChildSource(const std::string& session_id, std::string agent_id, std::string log) {
  return RecordingSource{.session_id = session_id,
                         .agent_id = std::move(agent_id),
                         .transcript_path = std::move(log),
                         .vendor = "muse",
                         .cwd = ""};
}

}  // namespace

asio::awaitable<void> MuseSubagentScan::ScanMuseSubagents(const SubagentScanContext& context, std::string session_id,
                                                          std::string parent_log_path,
                                                          std::set<std::string>& known_logs,
                                                          MuseChildWatchers& watchers,
                                                          std::set<std::string>& started_keys, CancelToken cancel) {
  const std::vector<std::string> logs = MuseSubagentDiscovery::EnumerateChildLogs(parent_log_path);
  std::optional<std::map<std::string, MuseChildLabel>> labels;
  for (const std::string& log : logs) {
    if (cancel.IsCancelled()) co_return;
    // A log joins known_logs only after its recorder has started, so every earlier way out of the
    // loop body leaves it for the next scan.
    if (known_logs.contains(log)) continue;
    const std::string name = fs::path(log).parent_path().filename().string();
    const std::optional<std::string> canonical = MuseSubagentDiscovery::Canonical(name);
    if (!canonical) continue;
    if (!labels) labels = MuseSubagentDiscovery::ResolveChildLabels(parent_log_path);
    if (!labels->contains(*canonical)) {
      int& misses = watchers.label_misses[log];
      // Three scans raise the misses from 0 to 3 and skip the child. The fourth goes on to
      // LabelFor without an entry for it.
      if (misses < kMuseLabelWaits) {
        ++misses;
        continue;
      }
    }
    const MuseChildLabel label = MuseSubagentDiscovery::LabelFor(name, *labels);
    const std::string key = session_id + "-" + label.agent_id;
    const MuseChildWatchers::Time now = context.time.UtcNow();
    // After a first failure at second 0 the next attempt is at 5: a scan at 3 skips the child, one
    // at exactly 5 tries it.
    if (const auto backoff = watchers.backoffs.find(key);
        backoff != watchers.backoffs.end() && backoff->second.next_attempt > now) {
      continue;
    }
    if (!watchers.posted.contains(key)) {
      if (!co_await context.PostSubagentStartAsync(session_id, label.agent_id, label.agent_type, log, cancel)) {
        continue;
      }
      // Remembered before the recorder is started, so when that start fails, later scans retry the
      // recorder alone and do not announce the child twice.
      watchers.posted.insert(key);
    }
    if (co_await context.host.StartChildAsync(MuseChildSource(session_id, label.agent_id, log), context.log)) {
      known_logs.insert(log);
      started_keys.insert(key);
      // Reads the clock again, because the awaits above may have taken a while and the settle time
      // is measured from the recorder's start.
      watchers.children.insert_or_assign(key,
                                         MuseChildWatchers::Child{.log = log, .spawned_at = context.time.UtcNow()});
      watchers.backoffs.erase(key);
      watchers.retry_set.erase(key);
      // Has the next stop check count results even if no drained line announces one, since the
      // child may have finished before its recorder started.
      watchers.recheck_due = true;
      context.log.Log(recorder_log::kLogMuseSubagentSpawned, label.agent_id, label.agent_type);
    } else {
      // Logged when the wait changes: a watcher that keeps failing at the
      // longest wait says so once, not on every attempt.
      const std::optional<std::chrono::seconds> before = watchers.RetryDelay(key);
      const std::chrono::seconds delay = watchers.SpawnFailed(key, now);
      if (before != delay) context.log.Log(recorder_log::kLogMuseChildStartDeferred, label.agent_id, delay.count());
    }
  }
}

asio::awaitable<void> MuseSubagentScan::StopFinishedMuseChildren(const SubagentScanContext& context,
                                                                 std::string session_id, std::string parent_log_path,
                                                                 const std::vector<std::string>& drained_lines,
                                                                 MuseChildWatchers& watchers) {
  // Cancellation reaches here as a value, never as an exception: whatever
  // is thrown is a failure of this step, which the next drain runs again.
  try {
    for (const std::string& line : drained_lines) {
      if (line.find("subagent.control.result_ready") != std::string::npos) {
        watchers.recheck_due = true;
        break;
      }
    }
    const MuseChildWatchers::Time now = context.time.UtcNow();
    const std::string prefix = session_id + "-";
    // Reengaged removes each returned key from stopped_keys and sets a new start time before
    // anything has started, so the loop below must record every failure itself.
    for (const std::string& key : watchers.Reengaged(&LastWriteTimeOf, now)) {
      RecordingSource child = MuseChildSource(session_id, key.substr(prefix.size()), watchers.children.at(key).log);
      bool started = false;
      std::optional<std::string> failure;
      try {
        started = co_await context.host.StartChildAsync(std::move(child), context.log);
      } catch (const std::exception& error) {
        // Keeps the error of one child from ending the loop. The text also tells a thrown failure
        // from a plain refusal, which has none to log.
        failure = error.what();
      }
      if (started) {
        watchers.backoffs.erase(key);
        watchers.retry_set.erase(key);
        context.log.Log(recorder_log::kLogMuseChildResumed, key);
      } else {
        // A refusal and an exception are handled alike: the key goes back among the stopped ones,
        // and retry_set lets it restart after the wait even if its log has not changed.
        watchers.stopped_keys.insert(key);
        watchers.retry_set.insert(key);
        // As for a first start: logged when the wait changes.
        const std::optional<std::chrono::seconds> before = watchers.RetryDelay(key);
        const std::chrono::seconds delay = watchers.SpawnFailed(key, now);
        if (before != delay) {
          if (failure) context.log.Log(recorder_log::kLogMuseChildRestartFailed, key, *failure);
          context.log.Log(recorder_log::kLogMuseChildRestartDeferred, key, delay.count());
        }
      }
    }
    // Spares the parent's log a count on drains where no result is new, settling or waiting for
    // its stop to be confirmed.
    if (!watchers.RecheckPending()) co_return;
    std::map<std::string, int> counts;
    for (const auto& [child, count] : MuseSubagentDiscovery::ResolveResultReadyCounts(parent_log_path)) {
      // The ids are brought to the form used in the children's keys. A count under any other key
      // would be ignored by SelectStops.
      counts[prefix + GuidDigitsLenient(child).value_or(child)] = count;
    }
    const std::vector<std::string> stops = watchers.SelectStops(counts, context.time.UtcNow());
    if (stops.empty()) co_return;
    for (const std::string& key : stops) {
      const std::string& log = watchers.children.at(key).log;
      // The write time is taken ahead of the stop. Taken afterwards, it would hide a write made
      // while the recorder was shutting down, and the child would not be resumed for it.
      watchers.log_stamps.insert_or_assign(log, LastWriteTimeOf(log));
    }
    // Passes the same counts the selection used, so a result that arrives during the stop still
    // exceeds the stored count and is seen as new.
    const int stopped = co_await watchers.Stop(context.host, stops, std::move(counts));
    context.log.Log(recorder_log::kLogMuseChildrenStopped, stopped, stops.size());
  } catch (const std::exception&) {
  }
}

}  // namespace drav
