/*
 * Keeps each agent's resume entry as one file in a ledger directory, named by a digest of the
 * agent id, with a ring file beside it. Changes to an existing entry go through
 * TryUpdateUnderLock, which locks, reads again, asks a callback for the new entry and replaces the
 * file atomically; MarkInterrupted builds on it. All reads pass through ReadFile, which decides
 * what counts as unreadable and whether to move it aside. The static searches walk the ledgers of
 * every daemon directory and leave unreadable files in place.
 */
#include "core/resume/resume_ledger_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/sha256_hex.h"
#include "core/canonical/work_context_client.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/move_aside.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"
#include "core/json/element_access.h"
#include "core/logging/log.h"
#include "core/recording/session_ids.h"
#include "core/resume/resume_entry_lock.h"

namespace drav {
namespace {

// Lock files end in ".json.lock" and rings in ".ring", so a listing filtered by this suffix passes
// over both.
constexpr std::string_view kEntrySuffix = ".json";

// Anything at the path, a dangling link included.
bool EntryPathPresent(const std::string& path) {
  // lstat does not follow links. Any failure, not just a missing file, reads as absent.
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

constexpr LogMessage kLogEntrySetAside{3110, LogLevel::kWarning, "LogEntrySetAside",
                                       "Resume ledger: the unreadable entry of agent {AgentId} was set aside as "
                                       "{Aside}; it does not resume"};
constexpr LogMessage kLogEntryNotSetAside{3111, LogLevel::kWarning, "LogEntryNotSetAside",
                                          "Resume ledger: the unreadable entry of agent {AgentId} at {Path} could not "
                                          "be set aside: {Reason}"};
// An entry that could not be opened, or whose text does not say its agent:
// the file's name is only a digest of the id, so the file is named instead.
constexpr LogMessage kLogAnonymousEntrySetAside{
    776701381, LogLevel::kWarning, "LogAnonymousEntrySetAside",
    "Resume ledger: the unreadable entry {Path}, which does not say its agent, was set aside as {Aside}; that agent "
    "does not resume"};
constexpr LogMessage kLogAnonymousEntryNotSetAside{
    1371945390, LogLevel::kWarning, "LogAnonymousEntryNotSetAside",
    "Resume ledger: the unreadable entry {Path}, which does not say its agent, could not be set aside: {Reason}"};

const Logger& LedgerStoreLog() {
  // Created on first use and shared, because the code that logs here is static and has no store
  // object to take a logger from.
  static const Logger logger = LoggerFactory::Instance().CreateLogger("drav.Resume.ResumeLedgerStore");
  return logger;
}

// The agent an unreadable entry names, when it is still a JSON object that
// says; the file's name is only a digest of it.
std::optional<std::string> PeekedAgentId(std::string_view text) {
  // Parses as a plain object, without the record's rules, so a file with one bad field can still
  // name its agent in the log.
  Result<json::JsonObject> object = json::ParseObject(text);
  const json::JsonElement* id = object ? object->Find("agent_id") : nullptr;
  const std::optional<std::string> named = id ? json::StringOf(*id) : std::nullopt;
  if (!named || named->empty()) return std::nullopt;
  return named;
}

// The schema_version of a text that does not read as an entry, when it is
// still a JSON object that says: a newer daemon's file is never set aside.
std::optional<int64_t> PeekedSchemaVersion(std::string_view text) {
  // Read as 64 bits: a version such as 3000000000 does not fit the record's 32-bit field, yet must
  // still be recognised as newer.
  Result<json::JsonObject> object = json::ParseObject(text);
  if (!object) return std::nullopt;
  const json::JsonElement* version = object->Find("schema_version");
  return version ? json::Int64Of(*version) : std::nullopt;
}

// A session id in the form both sides of a comparison take: canonical and
// usable as a file name.
std::optional<std::string> ComparableSession(const std::optional<std::string>& session_id) {
  // An id that fails either step gives none, and callers treat none as matching nothing.
  if (!session_id) return std::nullopt;
  const std::optional<std::string> canonical = SessionIds::Canonical(*session_id);
  return canonical ? WorkContextIds::Validate(*canonical) : std::nullopt;
}

// The two ledgers of each daemon directory, main before participants.
template <class Visit>
void ForEachLedger(const DaemonStore& store, const Clock& clock, AtomicWriteCalls& writes, Visit&& visit) {
  // A root that cannot be listed is visited as if it were empty. An error in the middle of the
  // walk throws instead, since the range-for uses the throwing increment; the end fence catches
  // that.
  std::error_code error;
  std::filesystem::directory_iterator daemons(store.Root(), error);
  if (error) return;
  for (const auto& daemon : daemons) {
    std::error_code kind_error;
    if (!daemon.is_directory(kind_error)) continue;
    const std::string resume = daemon.path().string() + "/resume";
    for (const std::string& directory :
         {resume, resume + "/" + std::string(ResumeLedgerStore::kParticipantsDirectory)}) {
      // A visitor returns true to stop the whole walk, not just this daemon. The directory need
      // not exist, as a store can be built on any path and its reads then find nothing.
      if (visit(ResumeLedgerStore(directory, clock, writes))) return;
    }
  }
}

}  // namespace

// The clock is held by reference, so it has to outlive the store and every copy of it.
ResumeLedgerStore::ResumeLedgerStore(std::string directory, const Clock& clock, AtomicWriteCalls& writes,
                                     std::chrono::nanoseconds lock_wait)
    : directory_(std::move(directory)), clock_(clock), writes_(writes), lock_wait_(lock_wait) {}

ResumeLedgerStore ResumeLedgerStore::MainFor(const DaemonStore& store, std::string_view daemon_name, const Clock& clock,
                                             AtomicWriteCalls& writes) {
  return ResumeLedgerStore(store.ResumeDirectory(daemon_name), clock, writes);
}

ResumeLedgerStore ResumeLedgerStore::ParticipantsFor(const DaemonStore& store, std::string_view daemon_name,
                                                     const Clock& clock, AtomicWriteCalls& writes) {
  return ResumeLedgerStore(store.ResumeDirectory(daemon_name) + "/" + std::string(kParticipantsDirectory), clock,
                           writes);
}

// Hashing gives a name of fixed length without separators for any id, so "a/b" cannot lead outside
// the directory. It cannot be turned back, which is why the id is also stored in the entry.
std::string ResumeLedgerStore::FileStem(std::string_view agent_id) { return Sha256Hex(agent_id); }

std::string ResumeLedgerStore::EntryPath(std::string_view agent_id) const {
  return directory_ + "/" + FileStem(agent_id) + std::string(kEntrySuffix);
}

std::string ResumeLedgerStore::RingPath(std::string_view agent_id) const {
  return directory_ + "/" + FileStem(agent_id) + ".ring";
}

namespace {

// Creates the directory when needed, then replaces the target in one step. still_wanted lets a
// caller call the write off; an empty function means that it goes ahead regardless.
Result<void> WriteEntry(AtomicWriteCalls& writes, const std::string& directory, const std::string& target,
                        const ResumeLedgerEntry& entry, std::function<bool()> still_wanted) {
  if (Result<void> made = OwnerOnlyDirectory::Ensure(directory); !made) return made.error();
  Result<std::string> bytes = WriteResumeLedgerEntry(entry);
  if (!bytes) return bytes.error();
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  options.temporary_name = DashedTemporaryName;
  options.still_wanted = std::move(still_wanted);
  return WriteFileAtomicWith(writes, target, *bytes, options);
}

}  // namespace

// Takes no entry lock and creates the file if it is missing. To change an existing entry without
// losing another holder's update, use TryUpdateUnderLock.
Result<void> ResumeLedgerStore::Write(const ResumeLedgerEntry& entry) const {
  return WriteEntry(writes_, directory_, EntryPath(entry.agent_id), entry, {});
}

Result<bool> ResumeLedgerStore::Delete(std::string_view agent_id) const {
  const std::string entry_path = EntryPath(agent_id);
  // Deleted whether or not the lock came: an agent that ended for good must
  // not stay resumable because a reader held its entry.
  Result<std::optional<ResumeEntryLock>> lock = ResumeEntryLock::TryAcquire(entry_path, kDeleteLockWait, clock_);
  // True if either file was there, so a leftover ring without its entry also counts as a deletion.
  bool deleted = false;
  // The entry goes first: if removing the ring then fails, the agent is already no longer
  // resumable.
  for (const std::string& path : {entry_path, RingPath(agent_id)}) {
    if (::unlink(path.c_str()) == 0) {
      deleted = true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return Error::FromErrno(errno, "Cannot delete the resume entry file", path);
    }
  }
  // Only its holder may remove the lock file; one that stayed held is left.
  if (lock && *lock) {
    if (Result<void> removed = (*lock)->RemoveLockFile(); !removed) return removed.error();
  }
  return deleted;
}

Result<LockedUpdate> ResumeLedgerStore::TryUpdateUnderLock(std::string_view agent_id, const Update& update,
                                                           std::optional<std::chrono::nanoseconds> wait) const {
  const std::string entry_path = EntryPath(agent_id);
  // Checked before locking, so that asking about an unknown agent does not create a lock file.
  if (!EntryPathPresent(entry_path)) return LockedUpdate::kNoEntry;
  Result<std::optional<ResumeEntryLock>> lock =
      ResumeEntryLock::TryAcquire(entry_path, wait.value_or(lock_wait_), clock_);
  if (!lock) return lock.error();
  if (!*lock) return LockedUpdate::kLockTimeout;
  // Read only now that the lock is held, so the callback sees the latest entry and not what the
  // caller may have read earlier.
  Result<std::optional<ResumeLedgerEntry>> entry = ReadFile(entry_path);
  if (!entry) return entry.error();
  // An entry deleted (or set aside) before the lock came, or by a Delete
  // that gave up waiting for it: its lock file goes with it.
  const auto gone = [&] {
    // Looks at the path again because ReadFile also gives none for a file that it left in place,
    // such as a newer daemon's. The lock file of such an entry stays.
    if (!EntryPathPresent(entry_path)) (void)(*lock)->RemoveLockFile();
    return LockedUpdate::kNoEntry;
  };
  if (!*entry) return gone();
  // Runs with the lock held. It must not update the same entry again: that attempt would open its
  // own descriptor and be refused until its wait ran out.
  std::optional<ResumeLedgerEntry> changed = update(**entry);
  if (!changed) return LockedUpdate::kUnchanged;
  // Delete goes ahead even when it did not get the lock, so the entry can vanish while this holds
  // it. Without the presence check the write would bring a deleted agent back.
  Result<void> written = WriteEntry(writes_, directory_, EntryPath(changed->agent_id), *changed,
                                    [&entry_path] { return EntryPathPresent(entry_path); });
  if (!written) {
    if (written.error().Is(AtomicWriteReason::kWriteAborted)) return gone();
    return written.error();
  }
  return LockedUpdate::kWritten;
}

Result<std::vector<ResumeLedgerEntry>> ResumeLedgerStore::ReadAll(UnreadableEntry unreadable) const {
  std::vector<ResumeLedgerEntry> entries;
  std::error_code error;
  std::filesystem::directory_iterator files(directory_, error);
  // A ledger that was never written to has no directory, and counts as empty rather than as
  // failed.
  if (error == std::errc::no_such_file_or_directory) return entries;
  if (error) {
    Error failure = Error::FromErrno(error.value(), "Cannot list the resume ledger", directory_);
    return failure;
  }
  for (auto it = files; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return Error::FromErrno(error.value(), "Cannot list the resume ledger", directory_);
    const std::string name = it->path().filename().string();
    // The size test also drops a file called just ".json", which has no stem.
    if (name.size() <= kEntrySuffix.size() || !name.ends_with(kEntrySuffix)) continue;
    Result<std::optional<ResumeLedgerEntry>> entry = ReadFile(it->path().string(), unreadable);
    if (!entry) return entry.error();
    // Entries that gave none are left out without failing the list. The order is that of the
    // directory listing, so callers cannot rely on it.
    if (*entry) entries.push_back(std::move(**entry));
  }
  return entries;
}

Result<int> ResumeLedgerStore::MarkInterrupted(std::string_view reason, const Filter& filter) const {
  Result<std::vector<ResumeLedgerEntry>> entries = ReadAll();
  if (!entries) return entries.error();
  // Applied twice, to the listed entry and again under its lock, because the entry may have
  // changed in between. The filter can therefore run twice for an agent. Entries already
  // interrupted are passed over and keep their first reason.
  const auto chosen = [&filter](const ResumeLedgerEntry& entry) {
    return entry.state != ResumeState::kInterrupted && entry.schema_version <= ResumeLedgerEntry::kSchemaVersion &&
           (!filter || filter(entry));
  };
  const Update interrupt = [&](const ResumeLedgerEntry& entry) -> std::optional<ResumeLedgerEntry> {
    if (!chosen(entry)) return std::nullopt;
    ResumeLedgerEntry changed = entry;
    changed.state = ResumeState::kInterrupted;
    changed.last_error = std::string(reason);
    changed.updated_at = json::DateTimeOffset::FromSystemTime(clock_.get().UtcNow());
    return changed;
  };
  int written = 0;
  std::string locked;
  std::optional<Error> first_failure;
  // A failure on one entry does not stop the rest, so as many as possible are marked before
  // anything is reported.
  for (const ResumeLedgerEntry& entry : *entries) {
    if (!chosen(entry)) continue;
    Result<LockedUpdate> result = TryUpdateUnderLock(entry.agent_id, interrupt, lock_wait_);
    if (!result) {
      if (!first_failure) first_failure = result.error();
      continue;
    }
    if (*result == LockedUpdate::kWritten) ++written;
    if (*result == LockedUpdate::kLockTimeout) locked += (locked.empty() ? "" : ", ") + entry.agent_id;
  }
  // Lock timeouts are reported ahead of other failures. With three entries, one written, one
  // locked and one failed, the caller gets the error naming the locked agent, and the written one
  // stays interrupted.
  if (!locked.empty()) {
    return Error::Make(ErrorReason::kIo, "the resume entry of " + locked + " stayed locked and may resume at the next start");
  }
  if (first_failure) return *first_failure;
  return written;
}

// Gives none both for a missing file and for one that does not count as an entry, so callers that
// care have to look at the path themselves.
Result<std::optional<ResumeLedgerEntry>> ResumeLedgerStore::ReadFile(const std::string& path,
                                                                     UnreadableEntry unreadable) {
  Result<std::string> text = SharedFileText::ReadAllTextShared(path, std::nullopt, /*follow_links=*/false);
  if (!text) {
    if (text.error().Is(ErrorReason::kNotFound)) return std::optional<ResumeLedgerEntry>();
    // An entry that cannot be opened (its permissions), is no regular file
    // (a directory, a FIFO, a link) or is too large is this entry's damage
    // alone: every other entry still reads.
    if (unreadable == UnreadableEntry::kQuarantine) Quarantine(path, std::nullopt);
    return std::optional<ResumeLedgerEntry>();
  }
  Result<ResumeLedgerEntry> entry = ReadResumeLedgerEntry(*text);
  if (!entry || entry->agent_id.empty() || !entry->launch) {
    // A newer daemon may have changed the record so far that it no longer parses here. Such a file
    // is left alone for that daemon and not moved aside.
    const std::optional<int64_t> version = PeekedSchemaVersion(*text);
    const bool newer = version && *version > ResumeLedgerEntry::kSchemaVersion;
    if (!newer && unreadable == UnreadableEntry::kQuarantine) Quarantine(path, PeekedAgentId(*text));
    return std::optional<ResumeLedgerEntry>();
  }
  // A newer entry that does parse is changed only in memory: version 2 comes back as kInterrupted
  // with the newer-daemon reason, and the file keeps its own state.
  if (entry->schema_version > ResumeLedgerEntry::kSchemaVersion) {
    entry->state = ResumeState::kInterrupted;
    entry->last_error = std::string(kNewerDaemonReason);
  }
  return std::optional<ResumeLedgerEntry>(std::move(*entry));
}

// Failure to move the file is only logged. The entry then stays where it is, and the read that led
// here still gives none.
void ResumeLedgerStore::Quarantine(const std::string& path, const std::optional<std::string>& agent_id) {
  Result<std::string> aside = MoveAside(path, SystemClock().UtcNow());
  if (!aside) {
    if (agent_id) {
      LedgerStoreLog().Log(kLogEntryNotSetAside, *agent_id, path, aside.error().message);
    } else {
      LedgerStoreLog().Log(kLogAnonymousEntryNotSetAside, path, aside.error().message);
    }
    return;
  }
  if (agent_id) {
    LedgerStoreLog().Log(kLogEntrySetAside, *agent_id, *aside);
  } else {
    LedgerStoreLog().Log(kLogAnonymousEntrySetAside, path, *aside);
  }
}

// The first readable entry wins, with a daemon's main ledger tried before its participants. kLeave
// keeps a mere search from moving files in ledgers that may belong to other daemons.
std::optional<ResumeLedgerStore> ResumeLedgerStore::LocateByAgentId(const DaemonStore& store, std::string_view agent_id,
                                                                    const Clock& clock, AtomicWriteCalls& writes) {
  std::optional<ResumeLedgerStore> found;
  ForEachLedger(store, clock, writes, [&](ResumeLedgerStore ledger) {
    Result<std::optional<ResumeLedgerEntry>> entry = ReadFile(ledger.EntryPath(agent_id), UnreadableEntry::kLeave);
    if (!entry || !*entry) return false;
    found.emplace(std::move(ledger));
    return true;
  });
  return found;
}

std::optional<std::string> ResumeLedgerStore::FindAgentIdBySession(const DaemonStore& store,
                                                                   std::string_view session_id, const Clock& clock,
                                                                   AtomicWriteCalls& writes) {
  // An unusable session id ends the search before any directory is read.
  const std::optional<std::string> canonical = ComparableSession(std::string(session_id));
  if (!canonical) return std::nullopt;
  std::optional<std::string> found;
  ForEachLedger(store, clock, writes, [&](const ResumeLedgerStore& ledger) {
    Result<std::vector<ResumeLedgerEntry>> entries = ledger.ReadAll(UnreadableEntry::kLeave);
    // A ledger that cannot be listed is skipped, so the other daemons' ledgers are still searched.
    if (!entries) return false;
    for (const ResumeLedgerEntry& entry : *entries) {
      if (Runs(entry, *canonical)) {
        found = entry.agent_id;
        return true;
      }
    }
    return false;
  });
  return found;
}

// canonical_session_id must already have been through ComparableSession, as only the entry's side
// is converted here. An entry matches by either of its two ids, ignoring ASCII case.
bool ResumeLedgerStore::Runs(const ResumeLedgerEntry& entry, std::string_view canonical_session_id) {
  for (const std::optional<std::string>& session : {entry.session_id, entry.vendor_session}) {
    const std::optional<std::string> comparable = ComparableSession(session);
    if (comparable && EqualsIgnoreAsciiCase(*comparable, canonical_session_id)) return true;
  }
  return false;
}

}  // namespace drav
