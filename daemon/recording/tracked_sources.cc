#include "daemon/recording/tracked_sources.h"

#include <exception>

#include "core/fs/path_text.h"
#include "core/harness/disabled_sessions.h"
#include "core/recording/watcher_liveness.h"
#include "recording/recorder_log.h"

namespace drav {

namespace asio = boost::asio;
using namespace recorder_log;

std::string_view ClaimOutcomeName(ClaimOutcome outcome) {
  switch (outcome) {
    case ClaimOutcome::kContended:
      return "Contended";
    case ClaimOutcome::kTaken:
      return "Taken";
    case ClaimOutcome::kHeldByWatcher:
      return "HeldByWatcher";
    case ClaimOutcome::kDisabled:
      return "Disabled";
  }
  return "Contended";
}

TrackedSources::TrackedSources(asio::any_io_executor executor, std::string daemon_name, ConfigRoot config_root,
                               const std::string& state_directory, const TranscriptRoots& roots, const Clock& time,
                               AtomicWriteCalls& writes, Logger logger)
    : executor_(std::move(executor)),
      daemon_name_(std::move(daemon_name)),
      config_root_(std::move(config_root)),
      roots_(roots),
      time_(time),
      logger_(std::move(logger)),
      paths_(WatcherPaths::FromEnvironment(config_root_)),
      claims_(paths_, time_, daemon_name_, writes),
      list_(state_directory, time_, logger_) {}

void TrackedSources::LogFailure(const std::string& key, const std::string& what) const {
  logger_.LogText(kLogClaimFailed.level, kLogClaimFailed.event_id,
                  FormatLogTemplate(kLogClaimFailed.text_template, {key}) + "\n" + EscapeLogText(what));
}

TrackedSources::Entry TrackedSources::Find(const std::string& key) const {
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second;
}

bool TrackedSources::IsCurrent(const Entry& entry) const { return Find(entry->source.Key()) == entry; }

std::vector<TrackedSources::Entry> TrackedSources::Snapshot() const {
  std::vector<Entry> snapshot;
  snapshot.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) snapshot.push_back(entry);
  return snapshot;
}

bool TrackedSources::IsDisabled(const RecordedSource& source) const {
  return DisabledSessions::IsDisabledByPerson(source.session_id, config_root_);
}

bool TrackedSources::Acceptable(const RecordedSource& source, bool check_path) const {
  if (!IsPlainFileName(source.session_id) || !IsPlainFileName(source.Key())) return false;
  if (source.subagent_id && !IsPlainFileName(*source.subagent_id)) return false;
  if (!source.agent_id.empty() && !IsPlainFileName(source.agent_id)) return false;
  return !check_path || roots_.AllowsRecording(source.transcript_path);
}

TrackedSources::Entry TrackedSources::Track(RecordedSource source) {
  auto entry = std::make_shared<TrackedSource>(executor_, std::move(source));
  entries_[entry->source.Key()] = entry;
  return entry;
}

void TrackedSources::Forget(const Entry& entry) {
  const std::string key = entry->source.Key();
  if (IsCurrent(entry)) entries_.erase(key);
  if (claims_.Keeps(key)) claims_.Release(key);
  list_.Remove(key);
  entry->settled.TrySet(Done{});
}

void TrackedSources::Drop(const Entry& entry) {
  const std::string key = entry->source.Key();
  list_.Remove(key);
  if (IsCurrent(entry)) entries_.erase(key);
}

asio::awaitable<TrackedSources::Entry> TrackedSources::TakeAsync(RecordedSource source, CancelToken cancel) {
  if (!Acceptable(source, false)) {
    logger_.Log(kLogNotPlainIds, source.Key());
    co_return nullptr;
  }
  for (int attempt = 1; attempt <= kClaimTries; ++attempt) {
    const auto [outcome, held_by_us] = co_await TakeOnceAsync(source);
    (void)held_by_us;
    if (outcome == ClaimOutcome::kTaken) {
      if (list_.TryAdd(source)) co_return Track(std::move(source));
      claims_.Release(source.Key());
      co_return nullptr;
    }
    if (outcome != ClaimOutcome::kContended) co_return nullptr;
    if (attempt == kClaimTries) break;
    if (!co_await time_.Wait(kClaimRetry, cancel)) co_return nullptr;
  }
  co_return nullptr;
}

asio::awaitable<std::pair<ClaimOutcome, bool>> TrackedSources::TakeOnceAsync(const RecordedSource& source) {
  if (IsDisabled(source)) co_return std::pair{ClaimOutcome::kDisabled, false};
  const std::string key = source.Key();
  ClaimOutcome outcome = ClaimOutcome::kContended;
  bool held_by_us = false;
  try {
    if (std::optional<Result<std::string>> aside =
            WatcherLiveness::SetAsideDamagedSpawnLock(paths_, key, time_.UtcNow())) {
      if (*aside) {
        logger_.Log(kLogSpawnLockSetAside, key, paths_.SpawnLockFile(key).value_or(""), **aside);
      } else {
        LogFailure(key, aside->error().message);
      }
    }
    const bool locked = co_await WatcherLiveness::WithSpawnLock(paths_, key, [&]() -> asio::awaitable<void> {
      if (std::optional<Result<std::string>> aside = claims_.SetAsideDamaged(key)) {
        if (*aside) {
          logger_.Log(kLogClaimSetAside, key, claims_.ClaimFile(key).value_or(""), **aside);
        } else {
          LogFailure(key, aside->error().message);
        }
      }
      held_by_us = claims_.Holder(key) == daemon_name_;
      if (WatcherLiveness::PidAlive(paths_, key)) {
        outcome = ClaimOutcome::kHeldByWatcher;
        claims_.ReleaseIfHeldBy(key, daemon_name_);
      } else {
        outcome = claims_.TryTake(key, daemon_name_, !source.agent_id.empty()) ? ClaimOutcome::kTaken
                                                                               : ClaimOutcome::kContended;
      }
      co_return;
    });
    (void)locked;  // a busy lock leaves the try contended
  } catch (const std::exception& e) {
    LogFailure(key, e.what());
    outcome = ClaimOutcome::kContended;
  }
  co_return std::pair{outcome, held_by_us};
}

asio::awaitable<void> TrackedSources::LetGoOfOwnClaimAsync(std::string key, CancelToken cancel) {
  for (int attempt = 1; attempt <= kClaimTries; ++attempt) {
    bool ran = false;
    try {
      ran = co_await WatcherLiveness::WithSpawnLock(paths_, key, [&]() -> asio::awaitable<void> {
        claims_.ReleaseIfHeldBy(key, daemon_name_);
        co_return;
      });
    } catch (const std::exception& e) {
      LogFailure(key, e.what());
    }
    if (ran || attempt == kClaimTries) co_return;
    if (!co_await time_.Wait(kClaimRetry, cancel)) co_return;
  }
}

}  // namespace drav
