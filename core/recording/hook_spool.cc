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
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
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

constexpr LogMessage kLogSnapshotMarkerUnwritten{
    201155, LogLevel::kWarning, "LogSnapshotMarkerUnwritten",
    "The delivery of a policy snapshot could not be marked at {Path}: {Reason}"};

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

// Records of plain strings always write (text that is not UTF-8 becomes the
// replacement character).
template <class T>
std::string WriteRecord(const T& record) {
  Result<std::string> text = json::Write(record);
  return text ? std::move(*text) : std::string();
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

HookSpool::HookSpool(ConfigRoot root, const Clock& clock, std::optional<std::string> server_url,
                     AtomicWriteCalls& writes, size_t cap_bytes)
    : root_(std::move(root)),
      clock_(clock),
      writes_(writes),
      partition_(SpoolPartition::Server(root_.Path("spool"), server_url)),
      markers_(partition_, writes),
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
  std::optional<json::JsonElement> object = SpoolJsonObject(line);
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
  std::optional<json::JsonElement> object = SpoolJsonObject(body);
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
  return SpoolFiles::Rewrite(writes_, path,
                             std::vector<std::string>(lines->begin() + static_cast<ptrdiff_t>(first), lines->end()))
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
  (void)SpoolFiles::Rewrite(writes_, path,
                            std::vector<std::string>(lines->begin() + static_cast<ptrdiff_t>(at), lines->end()));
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

namespace {

// An entry of a frozen file being settled: where it stands in its file and
// in the session's joined sequence.
struct FileEntry {
  HookSpoolEntry entry;
  size_t line;
  size_t sequence;
};

struct FrozenFile {
  std::string path;
  std::vector<std::string> lines;
  std::vector<FileEntry> entries;
};

// The session's frozen files, oldest first, once no appender writes into
// them; none when one cannot be read yet (it may hold the session's earliest
// entries: nothing is settled until it can be).
asio::awaitable<std::optional<std::vector<FrozenFile>>> ReadQuietFilesAsync(std::vector<std::string> paths,
                                                                            const Clock& clock, CancelToken cancel) {
  std::vector<FrozenFile> files;
  for (std::string& path : paths) {
    Result<bool> quiet = co_await SpoolFiles::AwaitAppendersAsync(path, HookSpool::kAppenderWait, clock, cancel);
    if (!quiet || !*quiet) co_return std::nullopt;
    Result<std::vector<std::string>> lines = SpoolFiles::ReadLines(path);
    if (!lines) co_return std::nullopt;
    files.push_back(FrozenFile{std::move(path), std::move(*lines), {}});
  }
  co_return files;
}

// Reads the entries of every file and numbers them in one sequence across
// the files; answers the sequence (pointing into `files`).
std::vector<const HookSpoolEntry*> JoinEntries(std::vector<FrozenFile>& files) {
  for (FrozenFile& file : files) {
    for (size_t line = 0; line < file.lines.size(); ++line) {
      if (std::optional<HookSpoolEntry> entry = HookSpool::Entry(file.lines[line])) {
        file.entries.push_back(FileEntry{std::move(*entry), line, 0});
      }
    }
  }
  std::vector<const HookSpoolEntry*> sequence;
  for (FrozenFile& file : files) {
    for (FileEntry& entry : file.entries) {
      entry.sequence = sequence.size();
      sequence.push_back(&entry.entry);
    }
  }
  return sequence;
}

// The entries the run-started notes consume: the notes themselves, and as
// many copies of each superseded entry as the note naming it most often
// names it.
std::vector<bool> ConsumedEntries(const std::vector<const HookSpoolEntry*>& sequence,
                                  const std::vector<HookSpool::Note>& notes) {
  std::map<std::string, int> credits;
  for (const HookSpool::Note& note : notes) {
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
    auto credit = credits.find(HookSpool::EntryId(sequence[i]->route, sequence[i]->body));
    if (credit != credits.end() && credit->second >= 1) {
      --credit->second;
      consumed[i] = true;
    }
  }
  return consumed;
}

bool NamesAnotherRun(std::string_view body, const SpoolRunIdentity& run) {
  return SpoolRunIdentity::Of(body).IsAnotherThan(run);
}

// The entries left once the consumed ones are taken out, with each one's
// number among them by its position in the sequence.
struct Survivors {
  std::vector<std::optional<size_t>> number;
  std::vector<const HookSpoolEntry*> entries;
};

Survivors SurvivorsOf(const std::vector<const HookSpoolEntry*>& sequence, const std::vector<bool>& consumed) {
  Survivors survivors{std::vector<std::optional<size_t>>(sequence.size()), {}};
  for (size_t i = 0; i < sequence.size(); ++i) {
    if (consumed[i]) continue;
    survivors.number[i] = survivors.entries.size();
    survivors.entries.push_back(sequence[i]);
  }
  return survivors;
}

// Where the current run begins among the survivors: its last session start;
// for an ended session, else its first entry of another run than the ended
// one; else its last session end.
std::optional<size_t> CurrentRunBoundary(const std::vector<const HookSpoolEntry*>& survivors, bool ended,
                                         const SpoolRunIdentity& ended_run) {
  for (size_t n = survivors.size(); n-- > 0;) {
    if (HookSpool::RouteHead(survivors[n]->route) == kSessionStart) return n;
  }
  if (ended) {
    for (size_t n = 0; n < survivors.size(); ++n) {
      if (NamesAnotherRun(survivors[n]->body, ended_run)) return n;
    }
  }
  for (size_t n = survivors.size(); n-- > 0;) {
    if (HookSpool::IsTerminalRoute(survivors[n]->route)) return n;
  }
  return std::nullopt;
}

// What settling one file leaves of it.
struct SettledFile {
  std::vector<std::string> kept;
  bool dropped = false;  // some line went: the file is rewritten with `kept`
  bool stopped = false;  // a post stopped: the rest of the session waits
};

// Posts the file's survivors before the boundary (but terminal entries and
// those of the ended run, which are dropped), keeps those from the boundary
// on, and drops the consumed ones.
asio::awaitable<SettledFile> SettleFileAsync(const FrozenFile& file, const Survivors& survivors, size_t boundary,
                                             bool ended, const SpoolRunIdentity& ended_run, const HookSpool::Post& post,
                                             const HookSpool::StopTest& stop, const CancelToken& cancel) {
  SettledFile settled;
  for (size_t e = 0; e < file.entries.size(); ++e) {
    const FileEntry& entry = file.entries[e];
    const std::optional<size_t> number = survivors.number[entry.sequence];
    if (!number) {
      settled.dropped = true;
      continue;
    }
    if (*number >= boundary) {
      settled.kept.push_back(file.lines[entry.line]);
      continue;
    }
    if (HookSpool::IsTerminalRoute(entry.entry.route) || (ended && !NamesAnotherRun(entry.entry.body, ended_run))) {
      settled.dropped = true;
      continue;
    }
    bool stopping = Stopped(stop, cancel);
    if (!stopping) stopping = co_await PostOrStop(post, entry.entry) == DrainOutcome::kTransientStop;
    if (!stopping) {
      settled.dropped = true;
      continue;
    }
    for (size_t rest = e; rest < file.entries.size(); ++rest) {
      settled.kept.push_back(file.lines[file.entries[rest].line]);
    }
    settled.dropped = true;
    settled.stopped = true;
    co_return settled;
  }
  co_return settled;
}

}  // namespace

asio::awaitable<bool> HookSpool::SettleEarlierRunsAsync(std::string id, FrozenName frozen_name, Post post,
                                                        StopTest stop, CancelToken cancel) const {
  const std::optional<std::string> key = KeyFor(id);
  if (!key || !IsExistingDirectory(partition_.directory)) co_return true;
  const std::string live = *LivePathFor(id);
  if (Exists(live)) (void)SpoolFiles::MoveNoReplace(live, JoinPath(partition_.directory, frozen_name(*key)));

  std::optional<std::vector<FrozenFile>> files = co_await ReadQuietFilesAsync(Temps(*key), clock_, cancel);
  if (!files) co_return false;
  const std::vector<const HookSpoolEntry*> sequence = JoinEntries(*files);
  std::vector<Note> notes;
  for (const HookSpoolEntry* entry : sequence) {
    if (entry->route == kRunStarted) notes.push_back(NoteOf(entry->body));
  }
  const bool lifted = std::any_of(notes.begin(), notes.end(), [](const Note& note) { return note.lifts; });
  const bool ended = markers_.IsMarkedEnded(id) && !lifted;
  const SpoolRunIdentity ended_run = ended ? markers_.EndedRun(id).value_or(SpoolRunIdentity{}) : SpoolRunIdentity{};

  const Survivors survivors = SurvivorsOf(sequence, ConsumedEntries(sequence, notes));
  std::optional<size_t> boundary = CurrentRunBoundary(survivors.entries, ended, ended_run);
  const bool found = boundary.has_value();
  if (!found) {
    if (!ended && notes.empty()) co_return true;
    boundary = ended ? survivors.entries.size() : 0;
  }

  const Post recording = RecordingDeliveries(std::move(post));
  for (const FrozenFile& file : *files) {
    const SettledFile settled =
        co_await SettleFileAsync(file, survivors, *boundary, ended, ended_run, recording, stop, cancel);
    if (settled.dropped) {
      ReportUnreadable(file.path, file.lines, file.lines.size());
      (void)SpoolFiles::Rewrite(writes_, file.path, settled.kept);
    }
    if (settled.stopped) co_return false;
  }
  if (lifted || (found && ended)) markers_.ClearEnded(id);
  co_return true;
}

HookSpool::Post HookSpool::RecordingDeliveries(Post post) const {
  return [this, post = std::move(post)](std::string route, std::string body) -> asio::awaitable<DrainOutcome> {
    const DrainOutcome outcome = co_await post(route, body);
    if (outcome == DrainOutcome::kDelivered && route == kPolicySnapshot) {
      // The marker only remembers the delivery: the entry is passed either way.
      if (Result<void> marked = markers_.RecordPolicySnapshotDelivered(body); !marked) {
        HookSpoolLog().Log(kLogSnapshotMarkerUnwritten, marked.error().subject, marked.error().message);
      }
    }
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
