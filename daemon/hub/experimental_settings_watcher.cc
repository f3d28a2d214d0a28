/*
 * Watches the directory of the experimental settings file and asks for a capability refresh once a
 * burst of changes has settled. The watch callbacks only move a due time and raise an event; a
 * separate task waits for that time and makes the request. The started event is set on the failing
 * paths too, so a waiter is not left hanging when the directory cannot be watched.
 */
#include "daemon/hub/experimental_settings_watcher.h"

#include <exception>
#include <filesystem>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async/spawn.h"
#include "core/fs/owner_only.h"
#include "daemon/config/daemon_config.h"
#include "daemon/config/codex_transport_resolution.h"

namespace drav {

namespace asio = boost::asio;

ExperimentalSettingsWatcher::ExperimentalSettingsWatcher(asio::any_io_executor executor, const DaemonConfig& config,
                                                         Shared<ICapabilityRefreshRequest> refresh, const Clock& clock,
                                                         Logger logger)
    : executor_(executor),
      config_(config),
      refresh_(std::move(refresh)),
      clock_(clock),
      logger_(std::move(logger)),
      started_(executor),
      armed_(executor) {}

// Compares the saved switch with the one in effect. With the advertisement at generation 2 and the
// resolution at 3, the resolution counts; at equal generations the advertisement does.
bool ExperimentalSettingsWatcher::SavedDiffers(const DaemonConfig& config) {
  const CodexTransportResolution::Switch saved =
      CodexTransportResolution::SwitchOf(config.ReadExperimentalSettings(), config.vendors.codex_app_server_by_default);
  // The newer of what was advertised and what was resolved: the start-up's
  // resolution can be committed after the first advertisement was made.
  const std::shared_ptr<const UnattendedAdvertisement> advertisement = config.live().Advertisement();
  const CodexTransportResolution& resolved = config.vendors.codex_resolution;
  const CodexTransportResolution& applied =
      advertisement && advertisement->codex.generation >= resolved.generation ? advertisement->codex : resolved;
  // Nothing resolved yet: the start-up's resolution reads the saved
  // settings itself.
  if (applied.generation == 0) return false;
  return saved.switch_on != applied.switch_on || saved.by_default != applied.by_default;
}

// A rename counts in both directions: a temporary file renamed onto the settings file matches by
// its new name, and the settings file moved away matches by its old one.
bool ExperimentalSettingsWatcher::Names(const DirectoryChange& change, std::string_view file_name) {
  return change.name == file_name ||
         (change.kind == DirectoryChange::Kind::kRenamed && change.old_name == file_name);
}

// The due time is written before the event is raised, so the woken task sees the new time.
void ExperimentalSettingsWatcher::Arm(std::chrono::milliseconds delay) {
  due_ = clock_.SteadyNow() + delay;
  armed_.Set();
}

namespace {

constexpr LogMessage kLogRefreshAfterChangeFailed{
    1005100, LogLevel::kWarning, "LogRefreshAfterChangeFailed",
    "The refresh after an experimental settings change failed\n{Error}"};

}  // namespace

// With a delay of 100 ms, changes at 0 and 60 ms give one refresh: the wait ends at 100, finds the
// due time moved to 160 and waits again.
asio::awaitable<void> ExperimentalSettingsWatcher::DebounceAsync(CancelToken stopping) {
  while (co_await armed_.Wait(stopping)) {
    // Every change while waiting moves the due time on.
    while (clock_.SteadyNow() < due_) {
      if (!co_await clock_.WaitUntil(due_, stopping)) co_return;
    }
    // Reset before the request, so a change that arrives from here on arms the next round and is
    // not lost.
    armed_.Reset();
    try {
      refresh_->RequestRefresh(kRefreshReason, false);
    } catch (const std::exception& e) {
      // The exception is logged and the loop goes on, so one failed refresh does not stop later
      // ones.
      logger_.Log(kLogRefreshAfterChangeFailed, e.what());
    }
  }
}

asio::awaitable<void> ExperimentalSettingsWatcher::RunAsync(CancelToken stopping) {
  // The stop token ends every wait here; the host's Asio cancellation must
  // not throw past the debounce task's stop.
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::filesystem::path path = config_.paths.config_root->Path("experimental.json");
  const std::string directory = path.parent_path().string();
  const std::string file_name = path.filename().string();
  std::error_code ec;
  // The watch needs an existing directory. A failed existence test counts as missing and leads to
  // the creation attempt.
  if (!std::filesystem::exists(directory, ec)) {
    if (Result<void> made = OwnerOnlyDirectory::CreateVerified(directory); !made) {
      logger_.Log(kLogUnwatchable, directory, EscapeLogText(made.error().message));
      started_.Set();
      co_return;
    }
  }
  Result<std::unique_ptr<DirectoryWatch>> watch = DirectoryWatch::Open(executor_, directory);
  if (!watch) {
    logger_.Log(kLogUnwatchable, directory, EscapeLogText(watch.error().message));
    started_.Set();
    co_return;
  }
  // The debounce ends with the watch, whatever ends it.
  TaskScope tasks(executor_);
  tasks.Spawn("experimental settings debounce", DebounceAsync(tasks.Token()));
  started_.Set();
  // Compared only once the watch is open, so an edit made before that is still noticed. The zero
  // delay makes the refresh due at once.
  if (SavedDiffers(config_)) Arm(std::chrono::milliseconds::zero());
  Result<void> ended = co_await (*watch)->RunAsync(
      [this, &file_name](const DirectoryChange& change) {
        if (!Names(change, file_name)) return;
        ++changes_seen_;
        Arm(kDebounce);
      },
      [this](const Error&) {
        ++changes_seen_;
        Arm(kDebounce);
      },
      stopping);
  if (!ended && !stopping.IsCancelled()) {
    logger_.Log(kLogUnwatchable, directory, EscapeLogText(ended.error().message));
  }
  // Reached on a normal end and on a failed watch alike, so the debounce task does not outlive
  // this coroutine.
  co_await tasks.Stop();
}

}  // namespace drav
