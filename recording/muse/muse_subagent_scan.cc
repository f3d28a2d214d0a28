/*
 * Finds a Muse session's child logs and, after a drain, restarts or stops their recorders.
 * ListAsync reports new children, and Done enters each started one in the watcher set, from which
 * StopFinishedMuseChildren works. Both sides build the key as session id, "-" and agent id, and
 * must keep doing so to meet on the same entries.
 */
#include "recording/muse/muse_subagent_scan.h"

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

// A reengaged child's restart: resumed, refused for good by the host, or
// failed and retried after a wait.
void NoteRestart(const SubagentScanContext& context, MuseChildWatchers& watchers, const std::string& key, bool started,
                 const std::optional<std::string>& failure, MuseChildWatchers::Time now) {
  if (started) {
    watchers.backoffs.erase(key);
    watchers.retry_set.erase(key);
    context.log.Log(recorder_log::kLogMuseChildResumed, key);
  } else if (!failure) {
    // The host's answer stands: the child is not restarted again.
    watchers.children.erase(key);
    watchers.stopped_keys.erase(key);
    watchers.backoffs.erase(key);
    watchers.retry_set.erase(key);
    context.log.Log(recorder_log::kLogMuseChildNotRestarted, key);
  } else {
    // Reengaged has already taken the key out of stopped_keys. Without putting it back, the child
    // would never be considered for a restart again.
    watchers.stopped_keys.insert(key);
    watchers.retry_set.insert(key);
    // As for a first start: logged when the wait changes.
    const std::optional<std::chrono::seconds> before = watchers.RetryDelay(key);
    // SpawnFailed overwrites the stored delay, so the old one has to be read first. Waits of 5,
    // 10, 20, 40 and 60 s are each logged once, and further failures at 60 s stay silent.
    const std::chrono::seconds delay = watchers.SpawnFailed(key, now);
    if (before != delay) {
      if (failure) context.log.Log(recorder_log::kLogMuseChildRestartFailed, key, *failure);
      context.log.Log(recorder_log::kLogMuseChildRestartDeferred, key, delay.count());
    }
  }
}

}  // namespace

asio::awaitable<Result<std::vector<FoundSubagent>>> MuseSubagentLister::ListAsync(SubagentScanInput input,
                                                                                  CancelToken) {
  std::vector<FoundSubagent> found;
  std::optional<std::map<std::string, MuseChildLabel>> labels;
  for (const std::string& log : MuseSubagentDiscovery::EnumerateChildLogs(input.transcript_path)) {
    if (input.done.contains(log)) continue;
    const std::string name = fs::path(log).parent_path().filename().string();
    const std::optional<std::string> canonical = MuseSubagentDiscovery::Canonical(name);
    if (!canonical) continue;
    // Resolved at most once per scan, and only when a log that is not yet done needs it.
    if (!labels) labels = MuseSubagentDiscovery::ResolveChildLabels(input.transcript_path);
    if (!labels->contains(*canonical)) {
      int& misses = watchers_.label_misses[log];
      // The misses go 0, 1, 2 over three skipped scans, and the fourth scan finds 3 and takes the
      // child. The count lives in the watcher set so that it lasts from scan to scan.
      if (misses < kMuseLabelWaits) {
        ++misses;
        continue;
      }
    }
    MuseChildLabel label = MuseSubagentDiscovery::LabelFor(name, *labels);
    found.push_back(FoundSubagent{.key = log,
                                  .agent_id = std::move(label.agent_id),
                                  .agent_type = std::move(label.agent_type),
                                  .transcript_path = log});
  }
  co_return found;
}

void MuseSubagentLister::Done(const FoundSubagent& subagent, bool started, RecorderLog& log) {
  if (started) {
    const std::string key = session_id_ + "-" + subagent.agent_id;
    watchers_.children.insert_or_assign(
        key, MuseChildWatchers::Child{.log = subagent.transcript_path, .spawned_at = context_.time.UtcNow()});
    watchers_.backoffs.erase(key);
    watchers_.retry_set.erase(key);
    // The child's result may already have been in the parent's log before the child joined the
    // set, so the counts are checked once without waiting for a new line.
    watchers_.recheck_due = true;
  }
  log.Log(recorder_log::kLogMuseSubagentSpawned, subagent.agent_id, subagent.agent_type);
}

asio::awaitable<void> MuseSubagentScan::StopFinishedMuseChildren(const SubagentScanContext& context,
                                                                 std::string session_id, std::string parent_log_path,
                                                                 const std::vector<std::string>& drained_lines,
                                                                 MuseChildWatchers& watchers) {
  // Cancellation reaches here as a value, never as an exception: whatever
  // is thrown is a failure of this step, which the next drain runs again.
  try {
    // A plain text match is enough here, as it only sets the flag. The counts themselves come from
    // the parent's log further down.
    for (const std::string& line : drained_lines) {
      if (line.find("subagent.control.result_ready") != std::string::npos) {
        watchers.recheck_due = true;
        break;
      }
    }
    const MuseChildWatchers::Time now = context.time.UtcNow();
    const std::string prefix = session_id + "-";
    for (const std::string& key : watchers.Reengaged(&LastWriteTimeOf, now)) {
      // The key without its prefix is the agent id. The lookup cannot fail: Reengaged returns only
      // keys found in children, and NoteRestart erases at most the key it was given.
      RecordingSource child = MuseChildSource(session_id, key.substr(prefix.size()), watchers.children.at(key).log);
      bool started = false;
      std::optional<std::string> failure;
      try {
        started = co_await context.host.StartChildAsync(std::move(child), context.log);
      } catch (const std::exception& error) {
        // Caught per child, so one failed start is noted with its back-off and the remaining
        // children still get their turn.
        failure = error.what();
      }
      NoteRestart(context, watchers, key, started, failure, now);
    }
    if (!watchers.RecheckPending()) co_return;
    std::map<std::string, int> counts;
    for (const auto& [child, count] : MuseSubagentDiscovery::ResolveResultReadyCounts(parent_log_path)) {
      // Keys must match those in children. An id GuidDigitsLenient gives no value for is used as
      // it stands.
      counts[prefix + GuidDigitsLenient(child).value_or(child)] = count;
    }
    const std::vector<std::string> stops = watchers.SelectStops(counts, context.time.UtcNow());
    if (stops.empty()) co_return;
    for (const std::string& key : stops) {
      const std::string& log = watchers.children.at(key).log;
      // Stamped before the stop is requested, so a write that lands during the stop differs from
      // the stamp and leads to a restart.
      watchers.log_stamps.insert_or_assign(log, LastWriteTimeOf(log));
    }
    const int stopped = co_await watchers.Stop(context.host, stops, std::move(counts));
    context.log.Log(recorder_log::kLogMuseChildrenStopped, stopped, stops.size());
  } catch (const std::exception&) {
  }
}

}  // namespace drav
