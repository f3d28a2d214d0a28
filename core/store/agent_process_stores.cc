/*
 * Keeps agent state as JSON files that are replaced as a whole. The two per-agent stores hold no
 * records in memory: their reads and writes go straight to files named by a hash of the agent id.
 * The ledger instead reads its file once, in the constructor, then answers from a map under a
 * mutex and rewrites the whole file on a change. Bad content is treated by kind: an invalid pid
 * record or an unreadable ledger is moved aside, while a bad candidate file is skipped.
 */
#include "core/store/agent_process_stores.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/base/sha256_hex.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/move_aside.h"
#include "core/fs/owner_only.h"
#include "core/fs/secure_random.h"
#include "core/fs/shared_read.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

constexpr LogMessage kStoreLogDeleteFailed{1620889222, LogLevel::kWarning, "PidRecordDeleteFailed",
                                      "AgentPidRecordStore: failed to delete record for {AgentId}"};
constexpr LogMessage kStoreLogExistsFailed{537405715, LogLevel::kDebug, "PidRecordExistsFailed",
                                      "AgentPidRecordStore: existence check failed for {AgentId}"};
constexpr LogMessage kStoreLogReadFailed{519712111, LogLevel::kWarning, "PidRecordReadFailed",
                                    "AgentPidRecordStore: could not read stop target {AgentId}"};
constexpr LogMessage kStoreLogQuarantineFailed{1697602675, LogLevel::kWarning, "PidRecordQuarantineFailed",
                                          "AgentPidRecordStore: failed to quarantine {Path}"};
// The text is the record check's own message.
constexpr LogMessage kStoreLogInvalidRecord{476207401, LogLevel::kWarning, "PidRecordInvalid", "{Message}"};
constexpr LogMessage kStoreLogCandidateUnparseable{2014885945, LogLevel::kWarning, "MarkerCandidateUnparseable",
                                              "MarkerCandidateStore: unparseable source {Path}: {Error}"};
constexpr LogMessage kStoreLogCandidateDeleteFailed{223536102, LogLevel::kWarning, "MarkerCandidateDeleteFailed",
                                               "MarkerCandidateStore: delete failed for {AgentId}: {Error}"};
constexpr LogMessage kStoreLogLedgerUnreadable{
    320482403, LogLevel::kWarning, "LedgerUnreadable",
    "ResolvedCandidatesLedger: unreadable ledger — starting empty (re-derived from sources next boot): {Error}"};
constexpr LogMessage kStoreLogLedgerMovedAside{426150097, LogLevel::kWarning, "LedgerMovedAside",
                                          "ResolvedCandidatesLedger: moved the unreadable ledger aside to {Path}"};

AtomicWriteOptions StoreWriteOptions() {
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  options.temporary_name = DashedTemporaryName;
  return options;
}

Result<void> WriteStoreFile(const std::string& directory, const std::string& path, std::string_view text) {
  if (auto made = OwnerOnlyDirectory::Ensure(directory); !made) return made.error();
  return WriteFileAtomic(path, text, StoreWriteOptions());
}

// The regular "*.json" files directly in `directory`, in directory order.
// Empty when the directory does not exist; `error` set when listing failed.
std::vector<std::string> ListStoreJsonFiles(const std::string& directory, std::error_code& error) {
  // Names are gathered before a caller reads any file, because ReadRecord may rename files in this
  // directory, which should not happen in the middle of the iteration.
  std::vector<std::string> names;
  error.clear();
  fs::directory_iterator it(directory, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) error.clear();
    return names;
  }
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    std::error_code ignored;
    const std::string name = it->path().filename().string();
    // A file called just ".json" has 5 characters and is left out. A quarantined copy such as
    // "ab.json.corrupt-1" does not end in ".json", so it is not read as a record again.
    if (name.size() > 5 && name.ends_with(".json") && it->is_regular_file(ignored)) names.push_back(name);
  }
  return names;
}

// Searches the listing instead of opening the file, so a file that exists but cannot be read still
// counts as present. False with `error` set means unknown; a missing directory gives false without
// an error. With `or_quarantined_copy`, "ab.json.corrupt-1" also answers for "ab.json".
bool StoreDirLists(const std::string& directory, const std::string& name, std::error_code& error,
                   bool or_quarantined_copy = false) {
  error.clear();
  const std::string aside_prefix = name + ".corrupt-";
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string file = it->path().filename().string();
    if (file == name) return true;
    // An earlier release quarantined to "<name>.corrupt", replacing older copies.
    if (or_quarantined_copy && (file.starts_with(aside_prefix) || file == name + ".corrupt")) return true;
  }
  if (error == std::errc::no_such_file_or_directory) error.clear();
  return false;
}

bool IsStoreFileMissing(const Error& error) {
  return error.system == std::errc::no_such_file_or_directory || error.system == std::errc::not_a_directory;
}

}  // namespace

// The digest has a fixed length and holds only hex digits, so an id with slashes or of great
// length still gives a usable file name. It cannot be turned back into the id, so readers take the
// agent id from the file's content.
std::string AgentFileStem(std::string_view agent_id) { return Sha256Hex(agent_id); }

// ---- AgentPidRecordStore

AgentPidRecordStore::AgentPidRecordStore(Logger logger, std::string directory)
    : logger_(std::move(logger)), directory_(std::move(directory)) {}

std::string AgentPidRecordStore::PathFor(std::string_view agent_id) const {
  return (fs::path(directory_) / (AgentFileStem(agent_id) + ".json")).string();
}

Result<void> AgentPidRecordStore::Write(const AgentPidRecord& record) const {
  auto text = json::Write(record);
  if (!text) return text.error();
  return WriteStoreFile(directory_, PathFor(record.agent_id), *text);
}

void AgentPidRecordStore::Delete(std::string_view agent_id) const {
  std::error_code error;
  fs::remove(PathFor(agent_id), error);
  if (error) logger_.Log(kStoreLogDeleteFailed, agent_id);
}

// A failed check also answers false, so false alone does not prove absence; TryRead tells the two
// apart.
bool AgentPidRecordStore::Exists(std::string_view agent_id) const {
  std::error_code error;
  const bool exists = fs::exists(PathFor(agent_id), error);
  if (error) logger_.Log(kStoreLogExistsFailed, agent_id);
  return exists && !error;
}

bool AgentPidRecordStore::TryQuarantine(const std::string& path) const {
  // Moved aside under a name of its own, so an earlier quarantined copy stays.
  auto aside = MoveAside(path, SystemClock().UtcNow());
  if (!aside) logger_.Log(kStoreLogQuarantineFailed, path);
  return aside.has_value();
}

// Two kinds of failure give nullopt. With `read_error` set, the file could not be read and stays
// in place; with it untouched, the content was invalid and a quarantine was tried. The caller must
// pass in a clear code, since nothing here resets it.
std::optional<AgentPidRecord> AgentPidRecordStore::ReadRecord(const std::string& path,
                                                              std::error_code* read_error) const {
  auto text = SharedFileText::ReadAllTextShared(path);
  if (!text) {
    // Falls back to io_error because TryRead takes a clear code to mean invalid content.
    if (read_error != nullptr) *read_error = text.error().system ? text.error().system : make_error_code(std::errc::io_error);
    return std::nullopt;
  }
  auto record = ReadAgentPidRecord(*text, path);
  if (!record) {
    logger_.Log(kStoreLogInvalidRecord, record.error().message);
    TryQuarantine(path);
    return std::nullopt;
  }
  return std::move(*record);
}

// Lists the directory before reading, so that absence rests on a completed listing and not on a
// failed open. `certain` defaults to false, so each `return {}` is an uncertain answer.
AgentPidRecordStore::ReadAnswer AgentPidRecordStore::TryRead(std::string_view agent_id) const {
  const std::string path = PathFor(agent_id);
  const std::string name = fs::path(path).filename().string();
  std::error_code error;
  if (!StoreDirLists(directory_, name, error)) {
    if (error) {
      logger_.Log(kStoreLogReadFailed, agent_id);
      return {};
    }
    // A second pass looks for a quarantined copy, which shows that a record existed whose process
    // may still run. A missing directory gives no match and no error, hence a certain absence.
    const bool quarantined = StoreDirLists(directory_, name, error, /*or_quarantined_copy=*/true);
    return {.record = std::nullopt, .certain = !quarantined && !error};
  }
  std::error_code read_error;
  std::optional<AgentPidRecord> record = ReadRecord(path, &read_error);
  if (record) {
    // The id inside must match as well as the file name; a record of another agent proves nothing
    // about this one.
    if (record->agent_id == agent_id) return {.record = std::move(record), .certain = true};
    return {};
  }
  if (!read_error) return {};  // invalid: quarantined by the read
  // The file vanished between the listing and the read, so a new listing decides: if the name is
  // gone, the absence is certain; if it is back, it is not.
  if (read_error == std::errc::no_such_file_or_directory || read_error == std::errc::not_a_directory) {
    const bool still = StoreDirLists(directory_, name, error);
    return {.record = std::nullopt, .certain = !still && !error};
  }
  logger_.Log(kStoreLogReadFailed, agent_id);
  return {};
}

std::vector<AgentPidRecord> AgentPidRecordStore::ReadAll() const {
  std::vector<AgentPidRecord> records;
  std::error_code error;
  for (const std::string& name : ListStoreJsonFiles(directory_, error)) {
    std::error_code read_error;
    if (auto record = ReadRecord((fs::path(directory_) / name).string(), &read_error)) {
      records.push_back(std::move(*record));
    }
  }
  return records;
}

// Matches the id inside the records, not the file name, so it also finds a record stored under
// another name. It reads the whole directory and quarantines invalid files on the way, as ReadAll
// does.
std::optional<AgentPidRecord> AgentPidRecordStore::Find(std::string_view agent_id) const {
  for (AgentPidRecord& record : ReadAll()) {
    if (record.agent_id == agent_id) return std::move(record);
  }
  return std::nullopt;
}

// ---- MarkerCandidateStore

MarkerCandidateStore::MarkerCandidateStore(Logger logger, std::string directory)
    : logger_(std::move(logger)), directory_(std::move(directory)) {}

std::string MarkerCandidateStore::PathFor(std::string_view agent_id) const {
  return (fs::path(directory_) / (AgentFileStem(agent_id) + ".json")).string();
}

Result<void> MarkerCandidateStore::Write(const MarkerCandidate& candidate) const {
  auto text = json::Write(candidate);
  if (!text) return text.error();
  return WriteStoreFile(directory_, PathFor(candidate.agent_id), *text);
}

// False covers both a file that was not there and a failed removal; only the failure is logged.
bool MarkerCandidateStore::Delete(std::string_view agent_id) const {
  std::error_code error;
  const bool removed = fs::remove(PathFor(agent_id), error);
  if (error) {
    logger_.Log(kStoreLogCandidateDeleteFailed, agent_id, error.message());
    return false;
  }
  return removed;
}

std::vector<MarkerCandidate> MarkerCandidateStore::ReadAll() const {
  std::vector<MarkerCandidate> candidates;
  std::error_code error;
  for (const std::string& name : ListStoreJsonFiles(directory_, error)) {
    const std::string path = (fs::path(directory_) / name).string();
    auto text = SharedFileText::ReadAllTextShared(path);
    Result<MarkerCandidate> candidate = text ? json::Read<MarkerCandidate>(*text) : Result<MarkerCandidate>(text.error());
    if (!candidate) {
      // A file deleted since the listing is skipped without a warning.
      if (!IsStoreFileMissing(candidate.error())) logger_.Log(kStoreLogCandidateUnparseable, path, candidate.error().message);
      continue;
    }
    if (!candidate->agent_id.empty()) candidates.push_back(std::move(*candidate));
  }
  return candidates;
}

// ---- ResolvedCandidatesLedger

ResolvedCandidatesLedger::ResolvedCandidatesLedger(Logger logger, std::string state_directory, const Clock& clock)
    : logger_(std::move(logger)), path_((fs::path(state_directory) / "resolved-candidates.json").string()) {
  (void)OwnerOnlyDirectory::Ensure(state_directory);
  auto text = SharedFileText::ReadAllTextShared(path_);
  // No file is the normal state before the first write: the ledger starts empty at generation 1,
  // with nothing to log or move aside.
  if (!text && IsStoreFileMissing(text.error())) return;
  Result<ResolvedCandidatesLedgerFile> file =
      text ? json::Read<ResolvedCandidatesLedgerFile>(*text) : Result<ResolvedCandidatesLedgerFile>(text.error());
  if (!file) {
    logger_.Log(kStoreLogLedgerUnreadable, file.error().message);
    // Kept for a person to look at; the next write starts a new file.
    if (auto aside = MoveAside(path_, clock.UtcNow())) logger_.Log(kStoreLogLedgerMovedAside, *aside);
    return;
  }
  // Zero or a negative number in the file becomes 1, so HighestResolutionGeneration does not start
  // below 0.
  next_generation_ = file->next_generation > 1 ? file->next_generation : 1;
  for (ResolvedStartupCandidate& entry : file->entries.value_or(std::vector<ResolvedStartupCandidate>{})) {
    // The key strings are copied before the assignment moves the entry's contents out. If the file
    // holds a pair twice, the later entry wins.
    entries_[{entry.agent_id, entry.old_epoch}] = std::move(entry);
  }
}

// The caller holds `mutex_`. The number is a parameter because Upsert stores the advanced value
// before the member itself advances.
Result<void> ResolvedCandidatesLedger::PersistLocked(int64_t next_generation) const {
  ResolvedCandidatesLedgerFile file{.next_generation = next_generation, .entries = SnapshotLocked()};
  auto text = json::Write(file);
  if (!text) return text.error();
  return WriteStoreFile(fs::path(path_).parent_path().string(), path_, *text);
}

Result<ResolvedStartupCandidate> ResolvedCandidatesLedger::Upsert(std::string agent_id, std::string old_epoch,
                                                                  std::optional<std::string> flow_run_id,
                                                                  std::optional<std::string> flow_role) {
  std::lock_guard lock(mutex_);
  std::pair<std::string, std::string> key{agent_id, old_epoch};
  if (auto found = entries_.find(key); found != entries_.end()) return found->second;
  ResolvedStartupCandidate entry{.generation = next_generation_,
                                 .agent_id = std::move(agent_id),
                                 .old_epoch = std::move(old_epoch),
                                 .flow_run_id = std::move(flow_run_id),
                                 .flow_role = std::move(flow_role)};
  // Inserted first because PersistLocked writes what the map holds. With `next_generation_` at 5,
  // the entry gets 5 and the file stores 6; only then does the member become 6. If the write
  // fails, the entry is taken out again and 5 goes to the next new entry.
  entries_.emplace(key, entry);
  if (auto persisted = PersistLocked(next_generation_ + 1); !persisted) {
    entries_.erase(key);
    return persisted.error();
  }
  ++next_generation_;
  return entry;
}

// The caller holds `mutex_`, which is not recursive, so methods that already hold it must use this
// and not Snapshot. The map is ordered by key, hence the sort.
std::vector<ResolvedStartupCandidate> ResolvedCandidatesLedger::SnapshotLocked() const {
  std::vector<ResolvedStartupCandidate> list;
  list.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) list.push_back(entry);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.generation < b.generation; });
  return list;
}

std::vector<ResolvedStartupCandidate> ResolvedCandidatesLedger::Snapshot() const {
  std::lock_guard lock(mutex_);
  return SnapshotLocked();
}

int64_t ResolvedCandidatesLedger::HighestResolutionGeneration() const {
  std::lock_guard lock(mutex_);
  // Counts entries that were acknowledged and removed since; 0 while no generation has been handed
  // out.
  return next_generation_ - 1;
}

Result<void> ResolvedCandidatesLedger::Ack(const std::vector<ResolvedCandidateAck>& acknowledgements) {
  std::lock_guard lock(mutex_);
  bool removed = false;
  for (const ResolvedCandidateAck& ack : acknowledgements) {
    auto found = entries_.find({ack.agent_id, ack.old_epoch});
    // A pair that was removed and recorded again has a newer generation, so a late acknowledgement
    // of 3 does not remove the same pair now stored as 4.
    if (found != entries_.end() && found->second.generation == ack.generation) {
      entries_.erase(found);
      removed = true;
    }
  }
  if (!removed) return {};
  // The number is stored even when no entry remains, so a restart does not hand out used
  // generations again.
  return PersistLocked(next_generation_);
}

}  // namespace drav
