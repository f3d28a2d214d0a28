#include "daemon/recording/recorded_source_list.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/move_aside.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/json/codec.h"

namespace drav {

namespace {

// The file's form of an entry: every member written, absent ones as null.
struct RecordedProcessWire {
  int32_t pid = 0;
  std::optional<std::string> start_token;
  static constexpr auto kJson =
      json::Record("RecordedProcess", json::Member("pid", &RecordedProcessWire::pid),
                   json::Member("start_token", &RecordedProcessWire::start_token));
};

struct RecordedSourceWire {
  std::optional<std::string> agent_id;
  std::optional<std::string> session_id;
  std::optional<std::string> subagent_id;
  std::optional<std::string> transcript_path;
  std::optional<std::string> vendor;
  std::optional<std::string> cwd;
  bool skip_title = false;
  bool drained = false;
  std::optional<RecordedProcessWire> process;
  static constexpr auto kJson = json::Record(
      "RecordedSource", json::Member("agent_id", &RecordedSourceWire::agent_id),
      json::Member("session_id", &RecordedSourceWire::session_id),
      json::Member("subagent_id", &RecordedSourceWire::subagent_id),
      json::Member("transcript_path", &RecordedSourceWire::transcript_path),
      json::Member("vendor", &RecordedSourceWire::vendor), json::Member("cwd", &RecordedSourceWire::cwd),
      json::Member("skip_title", &RecordedSourceWire::skip_title),
      json::Member("drained", &RecordedSourceWire::drained), json::Member("process", &RecordedSourceWire::process));
};

using RecordedSourcesWire = std::optional<std::vector<RecordedSourceWire>>;

}  // namespace

}  // namespace drav

DRAV_JSON_INSTANTIATE(RecordedSourcesWire)

namespace drav {

namespace {

constexpr LogMessage kLogSourcesUnreadable{
    941007730, LogLevel::kWarning, "LogUnreadable",
    "The recorded sources in {Path} could not be read; a hard-killed daemon's sources stay unfinished\n{Error}"};
constexpr LogMessage kLogSourcesUnwritable{197817710, LogLevel::kWarning, "LogUnwritable",
                                           "The recorded sources in {Path} could not be written\n{Error}"};
constexpr LogMessage kLogSourcesSetAside{197817711, LogLevel::kWarning, "LogSetAside",
                                         "The unreadable recorded sources were kept as {Aside}"};

bool SourcesFileExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::optional<std::string> NonEmpty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

RecordedSourceWire ToWire(const RecordedSource& source) {
  RecordedSourceWire wire{NonEmpty(source.agent_id), source.session_id,      source.subagent_id,
                          source.transcript_path,    source.vendor,          source.cwd,
                          source.skip_title,         source.drained,         std::nullopt};
  if (source.process) wire.process = RecordedProcessWire{source.process->pid, source.process->start_token};
  return wire;
}

// None unless whole: a session, a path and a vendor, and an agent or a
// writer with its start token.
std::optional<RecordedSource> FromWire(const RecordedSourceWire& wire) {
  if (!wire.session_id || !wire.transcript_path || !wire.vendor) return std::nullopt;
  const bool has_agent = wire.agent_id && !wire.agent_id->empty();
  const bool has_writer = wire.process && wire.process->start_token;
  if (!has_agent && !has_writer) return std::nullopt;
  RecordedSource source;
  source.agent_id = wire.agent_id.value_or("");
  source.session_id = *wire.session_id;
  source.subagent_id = wire.subagent_id;
  source.transcript_path = *wire.transcript_path;
  source.vendor = *wire.vendor;
  source.cwd = wire.cwd;
  source.skip_title = wire.skip_title;
  source.drained = wire.drained;
  if (wire.process) source.process = ProcessIncarnation{wire.process->pid, wire.process->start_token.value_or("")};
  return source;
}

}  // namespace

RecordedSourceList::RecordedSourceList(std::string state_directory, const Clock& clock, Logger logger)
    : state_directory_(std::move(state_directory)),
      path_(JoinPath(state_directory_, kFileName)),
      clock_(clock),
      logger_(std::move(logger)) {}

std::string RecordedSourceList::Serialize(const std::vector<RecordedSource>& sources) {
  RecordedSourcesWire wire(std::in_place);
  for (const RecordedSource& source : sources) wire->push_back(ToWire(source));
  Result<std::string> text = json::Write(wire);
  return text ? *text : std::string("[]");
}

Result<std::vector<RecordedSource>> RecordedSourceList::Parse(std::string_view text) {
  Result<RecordedSourcesWire> wire = json::Read<RecordedSourcesWire>(text);
  if (!wire) return wire.error();
  std::vector<RecordedSource> sources;
  if (!*wire) return sources;
  for (const RecordedSourceWire& entry : **wire) {
    if (std::optional<RecordedSource> source = FromWire(entry)) sources.push_back(std::move(*source));
  }
  return sources;
}

void RecordedSourceList::ReadOnce() {
  if (loaded_) return;
  loaded_ = true;  // a failed reading is never tried again
  if (!SourcesFileExists(path_)) return;
  Result<std::string> text = SharedFileText::ReadAllTextShared(path_);
  Result<std::vector<RecordedSource>> sources =
      text ? Parse(*text) : Result<std::vector<RecordedSource>>(text.error());
  if (!sources) {
    logger_.Log(kLogSourcesUnreadable, path_, sources.error().message);
    unreadable_ = true;
    return;
  }
  for (RecordedSource& source : *sources) entries_.insert_or_assign(source.Key(), std::move(source));
}

bool RecordedSourceList::Write() {
  Result<void> written = OwnerOnlyDirectory::Ensure(state_directory_);
  if (written && unreadable_) {
    // Kept for recovery by hand before the map's content replaces it.
    Result<std::string> aside = MoveAside(path_, clock_.UtcNow());
    if (aside) {
      logger_.Log(kLogSourcesSetAside, *aside);
      unreadable_ = false;
    } else if (SourcesFileExists(path_)) {
      written = aside.error();
    } else {
      unreadable_ = false;
    }
  }
  if (written) {
    std::vector<RecordedSource> sources;
    sources.reserve(entries_.size());
    for (const auto& [key, source] : entries_) sources.push_back(source);
    AtomicWriteOptions options;
    options.mode = kOwnerOnlyFileMode;
    written = WriteFileAtomic(path_, Serialize(sources), options);
  }
  if (!written) {
    logger_.Log(kLogSourcesUnwritable, path_, written.error().message);
    dirty_ = true;
    return false;
  }
  dirty_ = false;
  return true;
}

std::vector<RecordedSource> RecordedSourceList::Load() {
  std::lock_guard lock(mutex_);
  ReadOnce();
  std::vector<RecordedSource> sources;
  sources.reserve(entries_.size());
  for (const auto& [key, source] : entries_) sources.push_back(source);
  return sources;
}

bool RecordedSourceList::TryAdd(const RecordedSource& source) {
  std::lock_guard lock(mutex_);
  ReadOnce();
  const std::string key = source.Key();
  std::optional<RecordedSource> earlier;
  if (auto found = entries_.find(key); found != entries_.end()) earlier = found->second;
  entries_.insert_or_assign(key, source);
  if (Write()) return true;
  if (earlier) {
    entries_.insert_or_assign(key, std::move(*earlier));
  } else {
    entries_.erase(key);
  }
  return false;
}

void RecordedSourceList::Remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  ReadOnce();
  const bool present = entries_.erase(key) > 0;
  if (present || dirty_) (void)Write();
}

}  // namespace drav
