#include "recording/input_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/base/sha256_hex.h"
#include "core/fs/file_util.h"
#include "core/fs/owner_only.h"
#include "core/harness/bracketed_paste.h"

namespace drav {

namespace {

constexpr LogMessage kLogSuspended{1841, LogLevel::kInformation, "InputLogSuspended",
                                   "Stamping {Key}'s rows is suspended until its next process: {Reason}"};
constexpr LogMessage kLogRestarted{1842, LogLevel::kInformation, "InputLogRestarted",
                                   "Stamping {Key}'s rows starts again from line {FirstLine} for a new process"};
constexpr LogMessage kLogUnwritable{
    1843, LogLevel::kWarning, "InputLogUnwritable",
    "The input log of {Key} at {Path} could not be written, so its rows go unstamped: {Error}"};
constexpr LogMessage kLogReapFailed{1844, LogLevel::kDebug, "InputLogReapFailed",
                                    "Could not delete the stale input log {File}"};

constexpr std::string_view kUnreadable = "its file could not be read";
constexpr std::string_view kUnwritten = "a message may or may not have reached the terminal before a restart";
constexpr std::string_view kUnwritableReason = "its file could not be written";
constexpr std::string_view kNoMessage = "a person-authored row has no message to match";
constexpr std::string_view kNotNext = "a person-authored row is not the next message";
constexpr std::string_view kChanged = "a line already placed came back changed";
constexpr std::string_view kFinished = "its session's recording finished";

std::optional<LineStamp> StampOf(int32_t line, const std::optional<json::Guid>& dispatch_id,
                                 const std::optional<std::string>& agent_id, bool local) {
  if (!dispatch_id && !local) return std::nullopt;
  return LineStamp{line, dispatch_id, agent_id, local};
}

bool IsPlainKey(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

InputLog::InputLog(std::string key, std::string path, const Clock& clock, Logger logger)
    : key_(std::move(key)), path_(std::move(path)), clock_(clock), logger_(std::move(logger)) {
  std::lock_guard lock(mutex_);
  Load();
}

std::string InputLog::Hash(std::string_view text) { return Sha256Hex(text); }

std::string InputLog::TextHash(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return Hash(text);
}

void InputLog::Load() {
  std::error_code exists_error;
  if (!std::filesystem::exists(path_, exists_error) && !exists_error) return;
  Result<std::string> text = SharedFileText::ReadAllTextShared(path_);
  std::optional<InputLogState> state;
  if (text) {
    Result<InputLogState> parsed = json::Read<InputLogState>(*text);
    if (parsed) state = std::move(*parsed);
  }
  auto usable = [](const InputLogState& s) {
    if (!s.entries || !s.matches) return false;
    for (const auto& entry : *s.entries) {
      if (!entry || !entry->text_hash) return false;
    }
    for (const auto& match : *s.matches) {
      if (!match || !match->line_hash) return false;
    }
    return true;
  };
  // A document that is just null reads as a record whose required lists are
  // absent, so it lands here too.
  if (!state || !usable(*state)) {
    SuspendLocked(kUnreadable);
    return;
  }
  first_line_ = state->first_line;
  acknowledged_through_ = state->acknowledged_through;
  next_position_ = state->next_position;
  suspended_ = state->suspended;
  suspended_at_ = state->suspended_at;
  for (auto& entry : *state->entries) entries_.push_back(std::move(*entry));
  for (auto& match : *state->matches) matches_.push_back(std::move(*match));
  if (std::any_of(entries_.begin(), entries_.end(), [](const InputLogEntry& e) { return !e.written; })) {
    SuspendLocked(kUnwritten);
  }
}

json::DateTimeOffset InputLog::NowLocked() const {
  auto since_epoch = clock_.UtcNow().time_since_epoch();
  return json::DateTimeOffset::FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

void InputLog::SuspendLocked(std::string_view reason) {
  if (suspended_) return;
  suspended_ = std::string(reason);
  suspended_at_ = NowLocked();
  logger_.Log(kLogSuspended, key_, reason);
}

InputLogState InputLog::SnapshotLocked() const {
  InputLogState state;
  state.first_line = first_line_;
  state.acknowledged_through = acknowledged_through_;
  state.next_position = next_position_;
  state.suspended = suspended_;
  state.suspended_at = suspended_at_;
  state.entries.emplace(entries_.begin(), entries_.end());
  state.matches.emplace(matches_.begin(), matches_.end());
  return state;
}

void InputLog::PersistLocked() {
  if (retired_) return;
  Result<std::string> text = json::Write(SnapshotLocked());
  Result<void> written = text ? Result<void>() : Result<void>(text.error());
  if (written) {
    std::string directory = std::filesystem::path(path_).parent_path().string();
    written = OwnerOnlyDirectory::Ensure(directory);
  }
  if (written) {
    AtomicWriteOptions options;
    options.mode = kOwnerOnlyFileMode;
    written = WriteFileAtomic(path_, *text, options);
  }
  if (written) {
    unwritable_ = false;
    return;
  }
  if (!unwritable_) logger_.Log(kLogUnwritable, key_, path_, written.error().message);
  unwritable_ = true;
  SuspendLocked(kUnwritableReason);
}

int64_t InputLog::AppendPending(const InputAttribution& attribution, std::string_view text) {
  std::lock_guard lock(mutex_);
  int64_t position = next_position_++;
  entries_.push_back(InputLogEntry{position, attribution.dispatch_id, attribution.agent_id, attribution.local,
                                   TextHash(BracketedPaste::Content(text)), false, NowLocked()});
  PersistLocked();
  return position;
}

void InputLog::MarkWritten(int64_t position) {
  std::lock_guard lock(mutex_);
  for (InputLogEntry& entry : entries_) {
    if (entry.position == position) {
      entry.written = true;
      PersistLocked();
      return;
    }
  }
}

void InputLog::Update(int64_t position, const std::function<InputLogEntry(const InputLogEntry&)>& change) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const InputLogEntry& entry) { return entry.position == position; });
  if (found == entries_.end()) return;
  if (change) {
    *found = change(*found);
  } else {
    entries_.erase(found);
  }
  PersistLocked();
}

void InputLog::Suspend(std::string_view reason) {
  std::lock_guard lock(mutex_);
  SuspendLocked(reason);
  PersistLocked();
}

bool InputLog::Compares(int32_t line) const {
  std::lock_guard lock(mutex_);
  return !suspended_ && line >= first_line_ && line > acknowledged_through_;
}

std::optional<LineStamp> InputLog::Match(int32_t line, std::string_view row_text,
                                         std::optional<std::string_view> person_text) {
  std::lock_guard lock(mutex_);
  for (const InputLogMatch& match : matches_) {
    if (match.line != line) continue;
    if (match.line_hash == Hash(row_text)) return StampOf(line, match.dispatch_id, match.agent_id, match.local);
    SuspendLocked(kChanged);
    PersistLocked();
    return std::nullopt;
  }
  if (!person_text || suspended_ || line < first_line_ || line <= acknowledged_through_) return std::nullopt;
  if (entries_.empty()) {
    SuspendLocked(kNoMessage);
    PersistLocked();
    return std::nullopt;
  }
  if (entries_.front().text_hash != TextHash(*person_text)) {
    SuspendLocked(kNotNext);
    PersistLocked();
    return std::nullopt;
  }
  InputLogEntry entry = std::move(entries_.front());
  entries_.erase(entries_.begin());
  matches_.push_back(InputLogMatch{line, Hash(row_text), entry.dispatch_id, entry.agent_id, entry.local});
  PersistLocked();
  return StampOf(line, entry.dispatch_id, entry.agent_id, entry.local);
}

void InputLog::Acknowledge(int32_t line) {
  std::lock_guard lock(mutex_);
  if (line <= acknowledged_through_) return;
  acknowledged_through_ = line;
  size_t before = matches_.size();
  std::erase_if(matches_, [&](const InputLogMatch& match) { return match.line <= line; });
  if (matches_.size() != before) PersistLocked();
}

void InputLog::ResetForNewProcess(int32_t first_line) {
  std::lock_guard lock(mutex_);
  entries_.clear();
  suspended_.reset();
  suspended_at_.reset();
  first_line_ = first_line;
  PersistLocked();
  logger_.Log(kLogRestarted, key_, first_line);
}

void InputLog::Retire() {
  std::lock_guard lock(mutex_);
  retired_ = true;
  if (!suspended_) suspended_ = std::string(kFinished);
}

std::optional<std::string> InputLog::SuspendedReason() const {
  std::lock_guard lock(mutex_);
  return suspended_;
}

InputLogState InputLog::Snapshot() const {
  std::lock_guard lock(mutex_);
  return SnapshotLocked();
}

InputLogs::InputLogs(const std::string& state_directory, const Clock& clock, Logger logger)
    : directory_((std::filesystem::path(state_directory) / kDirectoryName).string()),
      clock_(clock),
      logger_(std::move(logger)) {}

std::string InputLogs::FileNameFor(std::string_view key) {
  return (IsPlainKey(key) ? std::string(key) : Sha256Hex(key)) + ".json";
}

std::string InputLogs::PathFor(std::string_view key) const {
  return (std::filesystem::path(directory_) / FileNameFor(key)).string();
}

std::shared_ptr<InputLog> InputLogs::Open(const std::string& key) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<InputLog>& log = open_[key];
  if (!log) log = std::make_shared<InputLog>(key, PathFor(key), clock_, logger_);
  return log;
}

std::shared_ptr<InputLog> InputLogs::Find(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = open_.find(key);
  if (found != open_.end()) return found->second;
  std::string path = PathFor(key);
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return nullptr;
  auto log = std::make_shared<InputLog>(key, path, clock_, logger_);
  open_.emplace(key, log);
  return log;
}

void InputLogs::Delete(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = open_.find(key);
  if (found != open_.end()) {
    found->second->Retire();
    open_.erase(found);
  }
  std::error_code ignored;
  std::filesystem::remove(PathFor(key), ignored);
}

void InputLogs::Reap(const std::set<std::string>& live_keys) {
  std::lock_guard lock(mutex_);
  std::set<std::string> kept;
  for (const std::string& key : live_keys) kept.insert(FileNameFor(key));
  for (const auto& [key, log] : open_) kept.insert(FileNameFor(key));
  const auto cutoff = clock_.UtcNow() - kStaleAfter;
  std::error_code error;
  std::filesystem::directory_iterator it(directory_, error);
  if (error) return;  // no directory yet: nothing was ever written
  for (const auto& item : it) {
    const std::filesystem::path& path = item.path();
    std::string name = path.filename().string();
    if (path.extension() != ".json" || kept.count(name) > 0) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    auto written = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                        std::chrono::nanoseconds(info.st_mtim.tv_nsec));
    if (written >= cutoff) continue;
    std::error_code remove_error;
    if (!std::filesystem::remove(path, remove_error) || remove_error) logger_.Log(kLogReapFailed, path.string());
  }
}

}  // namespace drav
