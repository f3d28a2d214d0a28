/*
 * Keeps a short list of outcomes in memory, oldest first, and writes the whole list to one JSON
 * file on each Put. The first Put or Get loads the file, and later calls use the memory alone.
 * Both look sessions up by their canonical id and hold the mutex throughout, file access included.
 */
#include "daemon/orchestrator/handoff_outcome_store.h"

#include <algorithm>
#include <filesystem>

#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/move_aside.h"
#include "core/fs/owner_only.h"
#include "core/fs/secure_random.h"
#include "core/fs/shared_read.h"
#include "core/harness/disabled_sessions.h"
#include "core/json/values.h"
#include "core/recording/session_ids.h"

namespace drav {
namespace {

constexpr LogMessage kHandoffLogMovedAside{1620709078, LogLevel::kWarning, "HandoffOutcomesMovedAside",
                                    "HandoffOutcomeStore: unreadable {Path} moved aside to {Aside}; starting empty"};

}  // namespace

HandoffOutcomeStore::HandoffOutcomeStore(std::string state_directory, const Clock& clock, Logger logger)
    : directory_(std::move(state_directory)),
      path_((std::filesystem::path(directory_) / "handoff-outcomes.json").string()),
      clock_(clock),
      logger_(std::move(logger)) {}

// The caller must hold mutex_ for as long as it uses the returned reference.
std::vector<HandoffOutcomeEntry>& HandoffOutcomeStore::LoadLocked() {
  if (entries_) return *entries_;
  // Set before the read, so a missing or broken file is tried only once and leaves an empty list.
  entries_.emplace();
  auto text = SharedFileText::ReadAllTextShared(path_);
  if (!text) return *entries_;  // missing or unreadable: the next save replaces it
  auto read = json::Read<std::vector<HandoffOutcomeEntry>>(*text);
  if (!read) {
    // Moving the broken file away keeps the next save from overwriting it; if the move fails,
    // nothing is logged and the list still starts empty.
    if (auto aside = MoveAside(path_, clock_.UtcNow())) logger_.Log(kHandoffLogMovedAside, path_, *aside);
    return *entries_;
  }
  for (HandoffOutcomeEntry& entry : *read) {
    // Incomplete entries are skipped, and the next save drops them from the file too.
    if (!entry.session_id || !entry.outcome || !entry.outcome->items) continue;
    // A takeover still running when the daemon stopped did not finish.
    if (entry.outcome->state == "running") entry.outcome->state = "interrupted";
    entries_->push_back(std::move(entry));
  }
  return *entries_;
}

Result<void> HandoffOutcomeStore::Put(std::string_view session_id, HandoffOutcomeDto outcome) {
  std::optional<std::string> id = SessionIds::Canonical(session_id);
  // An id without a canonical form stores nothing, yet counts as success.
  if (!id) return {};
  std::lock_guard lock(mutex_);
  std::vector<HandoffOutcomeEntry>& entries = LoadLocked();
  // Removing the old entry and appending the new one makes the position show the age, which the
  // trimming below relies on.
  std::erase_if(entries, [&](const HandoffOutcomeEntry& entry) { return entry.session_id == id; });
  const auto now = clock_.UtcNow();
  entries.push_back({.session_id = std::move(id),
                     .updated_at = json::DateTimeOffset::FromUnixNanos(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()),
                     .outcome = std::move(outcome)});
  // With 201 entries the range covers just the first, the oldest.
  if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - kMaxEntries);
  auto text = json::Write(entries);
  if (!text) return text.error();
  if (auto made = OwnerOnlyDirectory::Ensure(directory_); !made) return made.error();
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  options.temporary_name = DashedTemporaryName;
  return WriteFileAtomic(path_, *text, options);
}

std::optional<HandoffOutcomeDto> HandoffOutcomeStore::Get(std::string_view session_id) {
  std::optional<std::string> id = SessionIds::Canonical(session_id);
  if (!id) return std::nullopt;
  std::lock_guard lock(mutex_);
  const std::vector<HandoffOutcomeEntry>& entries = LoadLocked();
  // Searches from the newest end, so if a loaded file names a session twice, the later entry wins.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->session_id == id) return it->outcome;
  }
  return std::nullopt;
}

}  // namespace drav
