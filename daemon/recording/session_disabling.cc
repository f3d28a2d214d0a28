#include "daemon/recording/session_disabling.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/async/completion.h"
#include "core/recording/session_ids.h"
#include "core/recording/spool_partition.h"
#include "core/recording/transcript_spool.h"
#include "recording/recorder_log.h"

namespace drav {

namespace asio = boost::asio;

void SessionDisabling::DiscardSpool(const std::string& session_id) const {
  LoggedSpoolFailures failures(parts_.logger);
  const TranscriptSpool spool(
      SpoolPartition::Server(parts_.spool.config_root.Path("transcript-spool"), parts_.spool.server_url), parts_.time,
      failures, parts_.spool.writes, RecorderRestore::kTranscriptSpoolCap);
  spool.Discard(session_id);
}

asio::awaitable<void> SessionDisabling::ForgetAsync(RecordedSource source, CancelToken cancel) {
  const std::string key = source.Key();
  parts_.logger.Log(recorder_log::kLogDisabled, key);
  co_await parts_.sources.LetGoOfOwnClaimAsync(key, cancel);
  parts_.sources.List().Remove(key);
  DiscardSpool(source.session_id);
}

asio::awaitable<RecordingDisable> SessionDisabling::SettledAsync(std::string session_id, CancelToken cancel) {
  if (!parts_.hosting.Linked()) co_return RecordingDisable::kNotHeld;
  Completion<bool> silenced(parts_.executor);
  parts_.background.Spawn("recording silence",
                          [](IRecorderLink& link, std::string id, Completion<bool> answer) -> asio::awaitable<void> {
                            answer.TrySet(co_await link.Transport().SilenceAsync(id));
                          }(parts_.hosting.Link(), session_id, silenced));
  TimeLimit limit = co_await TimeLimit::Start(parts_.time, kBound, cancel);
  Result<bool> answer = co_await silenced.Wait(limit.Token());
  co_return answer&&* answer ? RecordingDisable::kNotHeld : RecordingDisable::kSendInFlight;
}

asio::awaitable<RecordingDisable> SessionDisabling::DisableSessionAsync(std::string session_id, CancelToken cancel) {
  std::optional<std::string> canonical = SessionIds::Canonical(session_id);
  if (!canonical) co_return RecordingDisable::kNotHeld;
  TrackedSources& sources = parts_.sources;
  std::vector<TrackedSources::Entry> selected;
  for (const TrackedSources::Entry& entry : sources.Snapshot()) {
    if (SessionIds::Canonical(entry->source.session_id) == canonical) selected.push_back(entry);
  }
  if (selected.empty()) co_return co_await SettledAsync(*canonical, std::move(cancel));
  for (const TrackedSources::Entry& entry : selected) entry->leaving = true;

  Completion<bool> silenced(parts_.executor);
  if (parts_.hosting.Linked()) {
    parts_.background.Spawn("recording silence",
                            [](IRecorderLink& link, std::string id, Completion<bool> answer) -> asio::awaitable<void> {
                              answer.TrySet(co_await link.Transport().SilenceAsync(id));
                            }(parts_.hosting.Link(), *canonical, silenced));
  } else {
    silenced.TrySet(true);
  }
  std::vector<Completion<Done>> stopped;
  for (const TrackedSources::Entry& entry : selected) {
    const std::string key = entry->source.Key();
    if (entry->started && parts_.hosting.Made()) {
      stopped.push_back(parts_.hosting.Host().AbandonAsync(key));
      if (sources.Claims().Keeps(key)) sources.Claims().Release(key);
      sources.List().Remove(key);
    } else {
      sources.Forget(entry);
    }
  }
  DiscardSpool(*canonical);

  TimeLimit limit = co_await TimeLimit::Start(parts_.time, kBound, cancel);
  bool all_stopped = true;
  for (const Completion<Done>& stop : stopped) {
    if (!co_await stop.Wait(limit.Token())) all_stopped = false;
  }
  Result<bool> answer = co_await silenced.Wait(limit.Token());
  if (all_stopped && answer) co_return *answer ? RecordingDisable::kStopped : RecordingDisable::kSendInFlight;
  co_return all_stopped ? RecordingDisable::kSendInFlight : RecordingDisable::kStillStopping;
}

void SessionDisabling::Silence(const std::string& session_id) {
  if (!parts_.hosting.Linked()) return;
  parts_.background.Spawn("recording silence", [](IRecorderLink& link, std::string id) -> asio::awaitable<void> {
    (void)co_await link.Transport().SilenceAsync(id);
  }(parts_.hosting.Link(), session_id));
}

}  // namespace drav
