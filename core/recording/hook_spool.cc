#include "core/recording/hook_spool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/sha256_hex.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/shared_read.h"
#include "core/fs/path_text.h"
#include "core/json/codec.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/logging/journal_load_report.h"
#include "core/logging/log.h"
#include "core/recording/session_ids.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRunStarted = "run-started";
constexpr std::string_view kPolicySnapshot = "policy-snapshot";
constexpr std::string_view kSessionStart = "session-start";
constexpr std::string_view kSessionEnd = "session-end";
constexpr size_t kMaxMarkerBytes = 64 * 1024;

const Logger& HookSpoolLog() {
  static const Logger logger = LoggerFactory::Instance().CreateLogger("drav.recording.hook_spool");
  return logger;
}

std::atomic<int64_t> ordered_counter{0};

using Kind = json::JsonElement::Kind;

// One spooled request: its route and body.
struct SpoolLine {
  std::string route;
  std::string body;
  static constexpr auto kJson =
      json::Record("SpoolLine", json::Member("route", &SpoolLine::route), json::Member("body", &SpoolLine::body));
};

// The run an ended marker was written by.
struct EndedMarker {
  std::optional<std::string> agent_host_id;
  std::optional<std::string> daemon_epoch;
  static constexpr auto kJson =
      json::Record("EndedMarker", json::Member("agent_host_id", &EndedMarker::agent_host_id),
                   json::Member("daemon_epoch", &EndedMarker::daemon_epoch));
};

// Records of plain strings always write (text that is not UTF-8 becomes the
// replacement character).
template <class T>
std::string WriteRecord(const T& record) {
  Result<std::string> text = json::Write(record);
  return text ? std::move(*text) : std::string();
}

// The element when the text is one JSON object, read by the contract's reader.
std::optional<json::JsonElement> ParseObject(std::string_view text) {
  Result<json::JsonElement> element = json::ParseElement(text);
  if (!element || element->kind() != Kind::kObject) return std::nullopt;
  return std::move(*element);
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool Stopped(const HookSpool::StopTest& stop, const CancelToken& cancel) {
  return cancel.IsCancelled() || (stop && stop());
}

asio::awaitable<DrainOutcome> PostOrStop(const HookSpool::Post& post, const HookSpoolEntry& entry) {
  try {
    co_return co_await post(entry.route, entry.body);
  } catch (...) {
    co_return DrainOutcome::kTransientStop;
  }
}

}  // namespace

HookSpool::HookSpool(ConfigRoot root, const Clock& clock, std::optional<std::string> server_url, size_t cap_bytes)
    : root_(std::move(root)),
      clock_(clock),
      partition_(SpoolPartition::Server(root_.Path("spool"), server_url)),
      cap_bytes_(cap_bytes) {}

bool HookSpool::IsRetryable(int status) { return status >= 500 || status == 401 || status == 408 || status == 429; }

std::optional<std::string> HookSpool::KeyFor(std::string_view id) { return SpoolKeys::KeyFor(id); }
std::string HookSpool::EncodeKey(std::string_view id) { return SpoolKeys::EncodeKey(id); }
std::optional<std::string> HookSpool::DecodeKey(std::string_view text) { return SpoolKeys::DecodeKey(text); }
std::optional<std::string> HookSpool::SessionIdOf(std::string_view path) { return SpoolKeys::SessionIdOf(path); }

std::string HookSpool::NewOrderedTempName(std::string_view key) {
  return std::string(key) + ".ordered-" + std::to_string(::getpid()) + "-" + std::to_string(++ordered_counter);
}

std::optional<std::string> HookSpool::LivePathFor(std::string_view id) const {
  std::optional<std::string> key = KeyFor(id);
  if (!key) return std::nullopt;
  return JoinPath(partition_.directory, *key + ".jsonl");
}

std::string HookSpool::RouteHead(std::string_view route) { return std::string(route.substr(0, route.find('/'))); }

bool HookSpool::IsTerminalRoute(std::string_view route) { return RouteHead(route) == kSessionEnd; }

std::string HookSpool::EncodeEntry(std::string_view route, std::string_view body) {
  return WriteRecord(SpoolLine{std::string(route), std::string(body)});
}

std::optional<HookSpoolEntry> HookSpool::Entry(std::string_view line) {
  if (TrimAscii(line).empty()) return std::nullopt;
  std::optional<json::JsonElement> object = ParseObject(line);
  if (!object) return std::nullopt;
  std::optional<std::string> route = json::StringMemberOf(*object, "route");
  std::optional<std::string> body = json::StringMemberOf(*object, "body");
  if (!route || !body) return std::nullopt;
  return HookSpoolEntry{std::move(*route), std::move(*body)};
}

std::string HookSpool::EntryId(std::string_view route, std::string_view body) {
  std::string text(route);
  text.push_back('\n');
  text += body;
  std::string id = Sha256Hex(text);
  for (char& c : id) c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  return id;
}

HookSpool::Note HookSpool::NoteOf(std::string_view body) {
  Note note;
  std::optional<json::JsonElement> object = ParseObject(body);
  if (!object) return note;
  if (std::optional<json::JsonElement> list = json::MemberOf(*object, "supersedes")) {
    for (const json::JsonElement& item : json::ArrayOf(*list).value_or(std::vector<json::JsonElement>{})) {
      if (std::optional<std::string> text = json::StringOf(item)) note.supersedes.push_back(std::move(*text));
    }
  }
  if (std::optional<json::JsonElement> lifts = json::MemberOf(*object, "lifts")) {
    if (lifts->kind() == Kind::kTrue || lifts->kind() == Kind::kFalse) note.lifts = lifts->kind() == Kind::kTrue;
  }
  return note;
}

namespace {

// None when a member is there with a type other than a string (null counts
// as absent).
std::optional<SpoolRunIdentity> IdentityOf(const json::JsonElement& object) {
  SpoolRunIdentity run;
  for (auto [name, field] : {std::pair{"agent_host_id", &SpoolRunIdentity::agent_host_id},
                             std::pair{"daemon_epoch", &SpoolRunIdentity::daemon_epoch}}) {
    std::optional<json::JsonElement> value = json::MemberOf(object, name);
    if (!value || value->kind() == Kind::kNull) continue;
    std::optional<std::string> text = json::StringOf(*value);
    if (!text) return std::nullopt;
    run.*field = std::move(*text);
  }
  return run;
}

}  // namespace

SpoolRunIdentity HookSpool::RunOf(std::string_view body) {
  std::optional<json::JsonElement> object = ParseObject(body);
  if (!object) return {};
  return IdentityOf(*object).value_or(SpoolRunIdentity{});
}

bool HookSpool::NamesAnotherRun(std::string_view body, const SpoolRunIdentity& run) {
  const SpoolRunIdentity own = RunOf(body);
  const bool other_host = own.agent_host_id && run.agent_host_id && *own.agent_host_id != *run.agent_host_id;
  const bool other_epoch = own.daemon_epoch && run.daemon_epoch && *own.daemon_epoch != *run.daemon_epoch;
  return other_host || other_epoch;
}

int64_t HookSpool::TempSequence(std::string_view path) {
  std::string name(FileNamePart(path));
  constexpr std::string_view kDraining = ".draining";
  if (std::string_view(name).ends_with(kDraining)) name.resize(name.size() - kDraining.size());
  const size_t dash = name.rfind('-');
  if (dash == std::string::npos) return 0;
  const std::string_view digits = std::string_view(name).substr(dash + 1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

std::vector<std::string> HookSpool::OrderedFiles(std::string_view key, bool with_draining) const {
  std::vector<std::string> names;
  const std::string prefix(key);
  if (Result<std::vector<std::string>> ordered = SpoolFiles::List(partition_.directory, prefix + ".ordered-*")) {
    names = std::move(*ordered);
  }
  if (with_draining) {
    if (Result<std::vector<std::string>> draining = SpoolFiles::List(partition_.directory, prefix + ".*.draining")) {
      for (std::string& name : *draining) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
      }
    }
  }
  struct Ordered {
    int64_t created;
    int64_t sequence;
    std::string path;
  };
  std::vector<Ordered> files;
  for (const std::string& name : names) {
    std::string path = JoinPath(partition_.directory, name);
    files.push_back({SpoolFiles::CreatedAt(path), TempSequence(name), std::move(path)});
  }
  std::stable_sort(files.begin(), files.end(), [](const Ordered& a, const Ordered& b) {
    return std::tie(a.created, a.sequence) < std::tie(b.created, b.sequence);
  });
  std::vector<std::string> paths;
  for (Ordered& file : files) paths.push_back(std::move(file.path));
  return paths;
}

std::vector<std::string> HookSpool::Temps(std::string_view key) const { return OrderedFiles(key, true); }

bool HookSpool::EnsureUnderCap(const std::string& path, int64_t length, size_t incoming_bytes) const {
  if (static_cast<size_t>(length) + incoming_bytes <= cap_bytes_) return false;
  Result<std::vector<std::string>> lines = SpoolFiles::ReadLines(path);
  if (!lines) return false;
  size_t total = 0;
  for (const std::string& line : *lines) total += line.size() + 1;
  size_t first = 0;
  while (first < lines->size() && total + incoming_bytes > cap_bytes_) {
    total -= (*lines)[first].size() + 1;
    ++first;
  }
  return SpoolFiles::Rewrite(path, std::vector<std::string>(lines->begin() + static_cast<ptrdiff_t>(first), lines->end()))
      .has_value();
}

bool HookSpool::Append(std::string_view id, std::string_view route, std::string_view body) const {
  const std::optional<std::string> path = LivePathFor(id);
  if (!path) return false;
  if (!partition_.EnsureDirectory()) return false;
  std::string line = EncodeEntry(route, body);
  line.push_back('\n');
  return SpoolFiles::Append(*path, line, [&](int64_t length) { return EnsureUnderCap(*path, length, line.size()); })
      .has_value();
}

bool HookSpool::HasBacklog(std::string_view id) const {
  const std::optional<std::string> key = KeyFor(id);
  if (!key) return false;
  for (const char* suffix : {".jsonl", ".*.draining", ".ordered-*"}) {
    if (partition_.AnyFileMatches(*key + suffix)) return true;
  }
  return false;
}

std::vector<std::string> HookSpool::SessionIdsWithBacklog() const {
  std::vector<std::string> ids;
  Result<std::vector<std::string>> names = SpoolFiles::List(partition_.directory, "*");
  if (!names) return ids;
  for (const std::string& name : *names) {
    std::optional<std::string> id = SessionIdOf(name);
    if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(std::move(*id));
  }
  return ids;
}

void HookSpool::AdoptLegacyFiles() const {
  partition_.AdoptLegacyFiles([](std::string_view name) -> std::optional<std::string> {
    constexpr std::string_view kJsonl = ".jsonl";
    if (name.size() <= kJsonl.size() || !name.ends_with(kJsonl)) return std::nullopt;
    return NewOrderedTempName(name.substr(0, name.size() - kJsonl.size()));
  });
}

// Says in one line which of `lines` before `end` (those a rewrite or a
// delete of `path` now drops) were not spool entries.
void HookSpool::ReportUnreadable(const std::string& path, const std::vector<std::string>& lines, size_t end) {
  JournalLoadReport report;
  for (size_t at = 0; at < std::min(end, lines.size()); ++at) {
    if (!TrimAscii(lines[at]).empty() && !Entry(lines[at])) {
      report.Drop(lines[at].size() + 1, "a line does not read as a spool entry");
    }
  }
  LogJournalLoad(HookSpoolLog(), path, report);
}

asio::awaitable<std::pair<int, bool>> HookSpool::DrainFileAsync(const std::string& path, bool terminal,
                                                                const Post& post, const StopTest& stop,
                                                                const CancelToken& cancel) const {
  // An appender that opened the live file before it was frozen may still be
  // writing into it: wait it out, or keep the file for a later pass.
  Result<bool> quiet = co_await SpoolFiles::AwaitAppendersAsync(path, kAppenderWait, clock_, cancel);
  if (!quiet || !*quiet) co_return std::pair{0, true};
  Result<std::vector<std::string>> lines = SpoolFiles::ReadLines(path);
  // A file that cannot be read holds lines: nothing after it may overtake them.
  if (!lines) co_return std::pair{0, true};
  int passed = 0;
  size_t at = 0;
  for (; at < lines->size(); ++at) {
    if (Stopped(stop, cancel)) break;
    std::optional<HookSpoolEntry> entry = Entry((*lines)[at]);
    if (!entry) continue;
    if (entry->route == kRunStarted) break;
    if (IsTerminalRoute(entry->route) != terminal) break;
    if (co_await PostOrStop(post, *entry) == DrainOutcome::kTransientStop) break;
    ++passed;
  }
  ReportUnreadable(path, *lines, at);
  if (at >= lines->size()) {
    (void)SpoolFiles::Delete(path);
    co_return std::pair{passed, false};
  }
  (void)SpoolFiles::Rewrite(path, std::vector<std::string>(lines->begin() + static_cast<ptrdiff_t>(at), lines->end()));
  co_return std::pair{passed, true};
}

asio::awaitable<int> HookSpool::DrainRoutesAsync(std::string id, bool terminal, Post post, StopTest stop,
                                                 CancelToken cancel) const {
  const std::optional<std::string> key = KeyFor(id);
  if (!key || !IsExistingDirectory(partition_.directory)) co_return 0;
  const Post recording = RecordingDeliveries(std::move(post));
  int count = 0;
  for (const std::string& file : OrderedFiles(*key, false)) {
    if (Stopped(stop, cancel)) co_return count;
    auto [passed, left] = co_await DrainFileAsync(file, terminal, recording, stop, cancel);
    count += passed;
    if (left) co_return count;
  }
  const std::string live = *LivePathFor(id);
  if (!Exists(live) || Stopped(stop, cancel)) co_return count;
  const std::string frozen = JoinPath(partition_.directory, NewOrderedTempName(*key));
  Result<bool> moved = SpoolFiles::MoveNoReplace(live, frozen);
  if (!moved || !*moved) co_return count;
  auto [passed, left] = co_await DrainFileAsync(frozen, terminal, recording, stop, cancel);
  co_return count + passed;
}

asio::awaitable<bool> HookSpool::SettleEarlierRunsAsync(std::string id, FrozenName frozen_name, Post post,
                                                        StopTest stop, CancelToken cancel) const {
  const std::optional<std::string> key = KeyFor(id);
  if (!key || !IsExistingDirectory(partition_.directory)) co_return true;
  const std::string live = *LivePathFor(id);
  if (Exists(live)) (void)SpoolFiles::MoveNoReplace(live, JoinPath(partition_.directory, frozen_name(*key)));

  struct FileEntry {
    HookSpoolEntry entry;
    size_t line;
    size_t sequence;  // position in the joined sequence
  };
  struct File {
    std::string path;
    std::vector<std::string> lines;
    std::vector<FileEntry> entries;
  };
  std::vector<File> files;
  std::vector<const HookSpoolEntry*> sequence;
  for (std::string& path : Temps(*key)) {
    Result<bool> quiet = co_await SpoolFiles::AwaitAppendersAsync(path, kAppenderWait, clock_, cancel);
    if (!quiet || !*quiet) co_return false;
    Result<std::vector<std::string>> lines = SpoolFiles::ReadLines(path);
    // An unreadable file may hold this session's earliest entries: settle
    // nothing until it can be read.
    if (!lines) co_return false;
    files.push_back(File{std::move(path), std::move(*lines), {}});
  }
  for (File& file : files) {
    for (size_t line = 0; line < file.lines.size(); ++line) {
      if (std::optional<HookSpoolEntry> entry = Entry(file.lines[line])) {
        file.entries.push_back(FileEntry{std::move(*entry), line, 0});
      }
    }
  }
  for (File& file : files) {
    for (FileEntry& entry : file.entries) {
      entry.sequence = sequence.size();
      sequence.push_back(&entry.entry);
    }
  }

  std::vector<Note> notes;
  for (const HookSpoolEntry* entry : sequence) {
    if (entry->route == kRunStarted) notes.push_back(NoteOf(entry->body));
  }
  const bool lifted = std::any_of(notes.begin(), notes.end(), [](const Note& note) { return note.lifts; });
  std::map<std::string, int> credits;
  for (const Note& note : notes) {
    std::map<std::string, int> counts;
    for (const std::string& superseded : note.supersedes) ++counts[superseded];
    for (const auto& [entry_id, count] : counts) credits[entry_id] = std::max(credits[entry_id], count);
  }
  std::vector<bool> consumed(sequence.size(), false);
  for (size_t i = 0; i < sequence.size(); ++i) {
    if (sequence[i]->route == kRunStarted) {
      consumed[i] = true;
      continue;
    }
    auto credit = credits.find(EntryId(sequence[i]->route, sequence[i]->body));
    if (credit != credits.end() && credit->second >= 1) {
      --credit->second;
      consumed[i] = true;
    }
  }
  const bool ended = IsMarkedEnded(id) && !lifted;
  const SpoolRunIdentity ended_run = ended ? EndedRun(id).value_or(SpoolRunIdentity{}) : SpoolRunIdentity{};

  // Survivor numbers by position in the sequence.
  std::vector<std::optional<size_t>> survivor(sequence.size());
  std::vector<const HookSpoolEntry*> survivors;
  for (size_t i = 0; i < sequence.size(); ++i) {
    if (consumed[i]) continue;
    survivor[i] = survivors.size();
    survivors.push_back(sequence[i]);
  }
  std::optional<size_t> boundary;
  for (size_t n = survivors.size(); n-- > 0;) {
    if (RouteHead(survivors[n]->route) == kSessionStart) {
      boundary = n;
      break;
    }
  }
  if (!boundary && ended) {
    for (size_t n = 0; n < survivors.size(); ++n) {
      if (NamesAnotherRun(survivors[n]->body, ended_run)) {
        boundary = n;
        break;
      }
    }
  }
  if (!boundary) {
    for (size_t n = survivors.size(); n-- > 0;) {
      if (IsTerminalRoute(survivors[n]->route)) {
        boundary = n;
        break;
      }
    }
  }
  const bool found = boundary.has_value();
  if (!found) {
    if (!ended && notes.empty()) co_return true;
    boundary = ended ? survivors.size() : 0;
  }

  const Post recording = RecordingDeliveries(std::move(post));
  for (File& file : files) {
    std::vector<std::string> kept;
    bool dropped = false;
    for (size_t e = 0; e < file.entries.size(); ++e) {
      const FileEntry& entry = file.entries[e];
      const std::optional<size_t> number = survivor[entry.sequence];
      if (!number) {
        dropped = true;
        continue;
      }
      if (*number >= *boundary) {
        kept.push_back(file.lines[entry.line]);
        continue;
      }
      if (IsTerminalRoute(entry.entry.route) || (ended && !NamesAnotherRun(entry.entry.body, ended_run))) {
        dropped = true;
        continue;
      }
      bool stopping = Stopped(stop, cancel);
      if (!stopping) stopping = co_await PostOrStop(recording, entry.entry) == DrainOutcome::kTransientStop;
      if (!stopping) {
        dropped = true;
        continue;
      }
      for (size_t rest = e; rest < file.entries.size(); ++rest) kept.push_back(file.lines[file.entries[rest].line]);
      ReportUnreadable(file.path, file.lines, file.lines.size());
      (void)SpoolFiles::Rewrite(file.path, kept);
      co_return false;
    }
    if (dropped) {
      ReportUnreadable(file.path, file.lines, file.lines.size());
      (void)SpoolFiles::Rewrite(file.path, kept);
    }
  }
  if (lifted || (found && ended)) ClearEnded(id);
  co_return true;
}

std::optional<std::string> HookSpool::EndedMarkerPath(std::string_view id) const {
  std::optional<std::string> key = KeyFor(id);
  if (!key) return std::nullopt;
  return JoinPath(partition_.directory, ".ended-" + *key);
}

bool HookSpool::IsMarkedEnded(std::string_view id) const {
  const std::optional<std::string> path = EndedMarkerPath(id);
  return path && Exists(*path);
}

void HookSpool::MarkEnded(std::string_view id, std::optional<std::string_view> body) const {
  const std::optional<std::string> path = EndedMarkerPath(id);
  if (!path || !partition_.EnsureDirectory()) return;
  const SpoolRunIdentity run = body ? RunOf(*body) : SpoolRunIdentity{};
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  (void)WriteFileAtomic(*path, WriteRecord(EndedMarker{run.agent_host_id, run.daemon_epoch}), options);
}

std::optional<SpoolRunIdentity> HookSpool::EndedRun(std::string_view id) const {
  const std::optional<std::string> path = EndedMarkerPath(id);
  if (!path) return std::nullopt;
  Result<std::string> text = SharedFileText::ReadAllTextShared(*path, kMaxMarkerBytes, /*follow_links=*/false);
  if (!text) return std::nullopt;
  std::optional<json::JsonElement> object = ParseObject(*text);
  if (!object) return std::nullopt;
  return IdentityOf(*object);
}

void HookSpool::ClearEnded(std::string_view id) const {
  if (const std::optional<std::string> path = EndedMarkerPath(id)) (void)SpoolFiles::Delete(*path);
}

std::optional<std::string> HookSpool::PolicySnapshotMarkerPath(std::string_view session_id,
                                                               std::string_view snapshot_id) const {
  std::optional<std::string> key = KeyFor(session_id);
  if (!key || snapshot_id.empty()) return std::nullopt;
  const std::string name = ".policy-snapshot-" + *key + "-" + std::string(snapshot_id.substr(0, 16));
  // The snapshot id comes from a request body: it never names a path.
  if (!IsPlainFileName(name)) return std::nullopt;
  return JoinPath(partition_.directory, name);
}

void HookSpool::RecordPolicySnapshotDelivered(std::string_view body) const {
  std::optional<json::JsonElement> object = ParseObject(body);
  if (!object) return;
  const std::optional<std::string> session = json::StringMemberOf(*object, "session_id");
  const std::optional<std::string> snapshot = json::StringMemberOf(*object, "snapshot_id");
  if (!session || !snapshot) return;
  const std::optional<std::string> path = PolicySnapshotMarkerPath(*session, *snapshot);
  if (!path || !partition_.EnsureDirectory()) return;
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  (void)WriteFileAtomic(*path, "", options);
}

HookSpool::Post HookSpool::RecordingDeliveries(Post post) const {
  return [this, post = std::move(post)](std::string route, std::string body) -> asio::awaitable<DrainOutcome> {
    const DrainOutcome outcome = co_await post(route, body);
    if (outcome == DrainOutcome::kDelivered && route == kPolicySnapshot) RecordPolicySnapshotDelivered(body);
    co_return outcome;
  };
}

void HookSpool::Discard(std::string_view id) const {
  const std::optional<std::string> key = KeyFor(id);
  if (!key || !IsExistingDirectory(partition_.directory)) return;
  for (const char* suffix : {".jsonl", ".*.draining", ".ordered-*"}) {
    Result<std::vector<std::string>> names = SpoolFiles::List(partition_.directory, *key + suffix);
    if (!names) continue;
    for (const std::string& name : *names) {
      if (!SpoolFiles::Delete(JoinPath(partition_.directory, name))) break;
    }
  }
}

}  // namespace drav
