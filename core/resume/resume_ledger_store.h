#pragma once

// The resume ledger of one directory: one entry file per agent, named by the
// SHA-256 of the agent id exactly as given (an agent id never names a file).
// Every daemon has two: the main ledger ("resume" in its state directory)
// and the participants ledger (its "participants" subdirectory).
//
//   <stem>.json            the entry (resume_ledger_entry.h), mode 0600
//   <stem>.json.lock       the entry's lock file, removed with the entry
//   <stem>.json.tmp-<hex>  a write in progress
//   <stem>.json.corrupt-<UTC stamp>-<hex>  an unreadable entry file, set aside
//   <stem>.ring            the agent's saved terminal output
//
// Writes are atomic (readers see the old or the new entry, never a part).
// Read-change-write cycles hold the entry's lock, across daemons and
// drav-ctl; ReadAll takes no lock. An unreadable entry is set aside and read
// as absent; the other entries still read. An entry whose schema_version is
// 2 or more belongs to a newer daemon: it is read as interrupted
// ("ledger_newer_than_daemon"), never changed and never set aside. Lock
// waits block the calling thread: call the store off the event loop.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/fs/atomic_write.h"
#include "core/resume/resume_ledger_entry.h"
#include "core/store/daemon_store.h"

namespace drav {

enum class LockedUpdate { kNoEntry = 0, kUnchanged = 1, kWritten = 2, kLockTimeout = 3 };

// What a read does with an entry file it cannot use.
enum class UnreadableEntry { kQuarantine, kLeave };

class ResumeLedgerStore {
 public:
  static constexpr std::chrono::seconds kLockWait{5};
  static constexpr std::chrono::seconds kDeleteLockWait{1};
  static constexpr std::string_view kParticipantsDirectory = "participants";
  static constexpr std::string_view kNewerDaemonReason = "ledger_newer_than_daemon";

  using Update = std::function<std::optional<ResumeLedgerEntry>(const ResumeLedgerEntry&)>;
  using Filter = std::function<bool(const ResumeLedgerEntry&)>;

  // `clock` stamps UpdatedAt in MarkInterrupted and paces the lock polls;
  // entries are written through `writes`. Both must outlive the store.
  ResumeLedgerStore(std::string directory, const Clock& clock, AtomicWriteCalls& writes,
                    std::chrono::nanoseconds lock_wait = kLockWait);

  // The daemon's main ledger: its resume directory.
  static ResumeLedgerStore MainFor(const DaemonStore& store, std::string_view daemon_name, const Clock& clock,
                                   AtomicWriteCalls& writes);
  // The daemon's participants ledger: "participants" in its resume directory.
  static ResumeLedgerStore ParticipantsFor(const DaemonStore& store, std::string_view daemon_name, const Clock& clock,
                                           AtomicWriteCalls& writes);

  const std::string& Directory() const { return directory_; }
  std::chrono::nanoseconds LockWait() const { return lock_wait_; }

  // 64 lower-case hex digits of the SHA-256 of the id's bytes.
  static std::string FileStem(std::string_view agent_id);
  std::string EntryPath(std::string_view agent_id) const;
  std::string RingPath(std::string_view agent_id) const;

  // Stores the entry exactly as given (no field is set here), creating the
  // directory owner-only. Takes no lock: a brand-new entry is written
  // directly, a change goes through TryUpdateUnderLock.
  Result<void> Write(const ResumeLedgerEntry& entry) const;
  // Removes the entry and ring files, after waiting up to 1 s for the
  // entry's lock (and removing them anyway when it stays held), and then
  // the lock file, only when the lock came. True when the entry or ring
  // existed.
  Result<bool> Delete(std::string_view agent_id) const;
  // Reads the entry under its lock, passes it to `update` and writes what
  // that answers. NoEntry for an absent (no lock file is created then),
  // unreadable or newly deleted entry: a change never brings back an entry
  // that a Delete removed meanwhile, and the lock file of an entry it finds
  // gone goes too. The store's wait when none is given.
  Result<LockedUpdate> TryUpdateUnderLock(std::string_view agent_id, const Update& update,
                                          std::optional<std::chrono::nanoseconds> wait = std::nullopt) const;
  // Every readable entry of "*.json" files directly in the directory, in the
  // file system's order; empty when the directory does not exist. Fails when
  // the directory cannot be listed; an entry file that cannot be opened or
  // is no regular file is unreadable like a damaged one.
  Result<std::vector<ResumeLedgerEntry>> ReadAll(UnreadableEntry unreadable = UnreadableEntry::kQuarantine) const;
  // Turns each entry that is not Interrupted, not a newer daemon's and
  // accepted by `filter` into Interrupted with `reason` as its last error,
  // one entry lock at a time. Answers how many were written; fails after
  // processing all of them when some stayed locked: "the resume entry of
  // <ids> stayed locked and may resume at the next start".
  Result<int> MarkInterrupted(std::string_view reason, const Filter& filter = {}) const;

  // One entry file: none for a missing file, one that cannot be opened, is
  // no regular file or is invalid (set aside with kQuarantine), or a newer
  // daemon's unreadable one; the interrupted view of a newer daemon's entry.
  static Result<std::optional<ResumeLedgerEntry>> ReadFile(const std::string& path,
                                                           UnreadableEntry unreadable = UnreadableEntry::kQuarantine);
  // Moves the file aside under a stamped name (core/fs/move_aside.h),
  // with one warning naming `agent_id`, else the file when the entry does
  // not say its agent; a failure leaves it where it is, with a warning.
  static void Quarantine(const std::string& path, const std::optional<std::string>& agent_id);

  // The ledger of any daemon on this machine holding a valid entry for the
  // agent (main before participants, per daemon); another daemon's files are
  // only read, never set aside. `clock` paces the returned store's polls.
  static std::optional<ResumeLedgerStore> LocateByAgentId(const DaemonStore& store, std::string_view agent_id,
                                                          const Clock& clock, AtomicWriteCalls& writes);
  // The agent whose entry, in any daemon's ledger, runs the session.
  static std::optional<std::string> FindAgentIdBySession(const DaemonStore& store, std::string_view session_id,
                                                         const Clock& clock, AtomicWriteCalls& writes);
  // Whether the entry's session or vendor session, canonical and usable as
  // a file name, equals `canonical_session_id` (letter case ignored).
  static bool Runs(const ResumeLedgerEntry& entry, std::string_view canonical_session_id);

 private:
  std::string directory_;
  std::reference_wrapper<const Clock> clock_;
  std::reference_wrapper<AtomicWriteCalls> writes_;
  std::chrono::nanoseconds lock_wait_;
};

}  // namespace drav
