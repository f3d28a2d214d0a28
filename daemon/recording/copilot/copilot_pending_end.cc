#include "daemon/recording/copilot/copilot_pending_end.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "core/base/round_trip_time.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_lock.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"
#include "core/harness/copilot/copilot_paths.h"
#include "core/harness/disabled_sessions.h"
#include "core/http/server_identity.h"
#include "core/json/codec.h"
#include "core/json/element_access.h"
#include "core/logging/stderr_lines.h"
#include "core/process/process_start_token.h"
#include "core/recording/session_ids.h"
#include "core/recording/watcher_liveness.h"
#include "transcripts/copilot/copilot_run_boundary.h"
#include "transcripts/copilot/copilot_shutdown.h"

namespace drav {

namespace {

using TimePoint = std::chrono::system_clock::time_point;
using json::DateTimeOffset;
using json::JsonElement;
using json::JsonObject;

constexpr size_t kPendingEndMaxBytes = size_t{8} << 20;
constexpr std::string_view kRunGone = "its run is gone from the rewritten transcript";
constexpr std::string_view kLaterRun = "a later run began";

struct PendingEndMismatch {
  std::string since;
  std::string shape;
  static constexpr auto kJson = json::Record("PendingEndMismatch", json::Member("since", &PendingEndMismatch::since),
                                             json::Member("shape", &PendingEndMismatch::shape));
};

std::optional<std::string> PendingString(const JsonObject& record, std::string_view name) {
  const JsonElement* value = record.Find(name);
  return value == nullptr ? std::nullopt : json::StringOf(*value);
}

std::optional<int64_t> PendingInteger(const JsonObject& record, std::string_view name) {
  const JsonElement* value = record.Find(name);
  return value == nullptr ? std::nullopt : json::Int64Of(*value);
}

// Times without an offset are UTC in these records.
std::optional<TimePoint> PendingTime(std::string_view text) {
  std::optional<DateTimeOffset> at = DateTimeOffset::Parse(text, DateTimeOffset::WithoutOffset::kUtc);
  if (!at) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(at->ToUnixNanos())));
}

std::optional<TimePoint> LastWriteOf(std::string_view path) {
  struct stat st;
  if (path.empty() || ::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

JsonElement ElementOfText(std::string_view text) {
  Result<JsonElement> element = json::ParseElement(text, json::VendorInputOptions());
  return element ? std::move(*element) : JsonElement::Null();
}

std::optional<std::string> TextOf(const JsonObject& record) {
  std::optional<JsonElement> element = json::ElementOf(record);
  if (!element) return std::nullopt;
  return std::string(element->text());
}

bool EndsWithPendingSuffix(std::string_view name) {
  return name.size() > CopilotPendingEnd::kSuffix.size() &&
         name.substr(name.size() - CopilotPendingEnd::kSuffix.size()) == CopilotPendingEnd::kSuffix;
}

// The pid file's first line (pid) and second (start token).
std::pair<std::optional<int64_t>, std::optional<std::string>> PidFileLines(const std::optional<std::string>& path) {
  if (!path) return {};
  Result<std::string> text = SharedFileText::ReadAllTextShared(*path, 4096, false);
  if (!text) return {};
  std::string_view rest = *text;
  auto next_line = [&]() -> std::optional<std::string_view> {
    if (rest.empty()) return std::nullopt;
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
  };
  std::pair<std::optional<int64_t>, std::optional<std::string>> lines;
  if (std::optional<std::string_view> first = next_line()) {
    int64_t pid = 0;
    const auto [end, ec] = std::from_chars(first->data(), first->data() + first->size(), pid);
    if (ec == std::errc() && end == first->data() + first->size()) lines.first = pid;
  }
  if (std::optional<std::string_view> second = next_line()) lines.second = std::string(*second);
  return lines;
}

using Outcome = CopilotPendingEnd::Outcome;

Outcome RewriteOf(JsonObject record) {
  Outcome rewrite;
  rewrite.kind = CopilotPendingEnd::Kind::kRewrite;
  rewrite.record = std::move(record);
  return rewrite;
}

// The outcome of a record settled before its age counts: one already
// spooled, of a session the person disabled, or of another server.
std::optional<Outcome> OutcomeBeforeAge(const JsonObject& record, std::string_view session, const ConfigRoot& root,
                                        const std::string& server_url) {
  // An end already in the hook spool whose record could not be deleted.
  if (const JsonElement* spooled = record.Find("spooled"); spooled && json::BoolOf(*spooled) == true) {
    return Outcome::Dropped(std::nullopt);
  }
  if (DisabledSessions::IsDisabledByPerson(session, root)) return Outcome::Dropped(std::nullopt);
  if (std::optional<std::string> server = PendingString(record, "server");
      server && !ServerIdentity::SameServer(*server, server_url)) {
    return Outcome{};
  }
  return std::nullopt;
}

// The drop of a record whose body names another session than its file.
std::optional<Outcome> OtherSessionRefusal(const JsonObject& record, std::string_view session) {
  std::optional<std::string> body = PendingString(record, "body");
  if (!body) return std::nullopt;
  const std::optional<std::string> named = CopilotSpanClose::SessionOf(*body);
  if (named &&
      SessionIds::Canonical(*named).value_or(*named) == SessionIds::Canonical(session).value_or(std::string(session))) {
    return std::nullopt;
  }
  Outcome refused =
      Outcome::Dropped(named ? "its body names another session, " + *named : std::string("its body names no session"));
  refused.unposted_body = std::move(*body);
  return refused;
}

// Why the record's run is not the transcript's latest, if it is not.
std::optional<std::string_view> RunMismatchOf(const std::optional<CopilotRunBoundary>& boundary,
                                              const std::optional<std::string>& run_id) {
  if (!boundary) return std::nullopt;
  if (run_id && !boundary->ids.contains(*run_id)) return kRunGone;
  if (boundary->latest_id != run_id) return kLaterRun;
  return std::nullopt;
}

// A record whose run mismatches waits while the transcript settles, is
// dropped once it stayed the same shape that long, and otherwise notes
// since when it mismatches.
Outcome MismatchOutcome(JsonObject record, std::string_view mismatch, CopilotPendingEnd::ShapeGuard guard,
                        TimePoint now) {
  if (const JsonElement* seen = record.Find("mismatch")) {
    const std::optional<std::string> seen_shape = json::StringMemberOf(*seen, "shape");
    const std::optional<std::string> since_text = json::StringMemberOf(*seen, "since");
    const std::optional<TimePoint> since = since_text ? PendingTime(*since_text) : std::nullopt;
    if (seen_shape == guard.shape && since) {
      if (now - *since < CopilotPendingEnd::kMismatchSettle) return {};
      Outcome dropped = Outcome::Dropped(std::string(mismatch));
      dropped.guard = std::move(guard);
      return dropped;
    }
  }
  Result<std::string> noted = json::Write(PendingEndMismatch{FormatRoundTripUtc(now), guard.shape});
  record.Set("mismatch", ElementOfText(noted ? *noted : std::string("null")));
  return RewriteOf(std::move(record));
}

// Whether the session is over: the transcript ends on a shutdown, the
// Copilot process is gone, or (when that process cannot be told) the
// record and transcript stayed quiet long enough.
bool SessionOver(const JsonObject& record, const std::string& path, TimePoint written_at, TimePoint now) {
  const std::optional<int64_t> runtime_pid = PendingInteger(record, "runtime_pid");
  const std::optional<std::string> runtime_token = PendingString(record, "runtime_token");
  bool due = CopilotShutdown::EndsOnShutdown(path);
  if (!due && runtime_pid && *runtime_pid > 0 && *runtime_pid <= INT32_MAX) {
    due = WatcherLiveness::IsGone(static_cast<int>(*runtime_pid), runtime_token.value_or(""));
  }
  if (!due && !(runtime_pid && runtime_token && !CopilotPaths::IsVsCodeLocalTranscript(path))) {
    const TimePoint last = std::max(written_at, LastWriteOf(path).value_or(written_at));
    due = now - last >= CopilotPendingEnd::kQuiet;
  }
  return due;
}

}  // namespace

CopilotPendingEnd::CopilotPendingEnd(const Clock& clock, ConfigRoot root, std::string server_url,
                                     CopilotSpanClose& span_close, AtomicWriteCalls& writes)
    : clock_(clock),
      root_(root),
      server_url_(std::move(server_url)),
      span_close_(span_close),
      watchers_(WatcherPaths::FromEnvironment(root)),
      hooks_(root, clock, server_url_.empty() ? std::nullopt : std::optional<std::string>(server_url_), writes) {}

std::optional<std::string> CopilotPendingEnd::FileFor(std::string_view session) const {
  return watchers_.FileFor(session, kSuffix);
}

bool CopilotPendingEnd::Save(std::string_view session, const JsonObject& record) const {
  std::optional<std::string> path = FileFor(session);
  std::optional<std::string> text = TextOf(record);
  if (!path || !text || !OwnerOnlyDirectory::CreateMissing(watchers_.directory)) return false;
  return WriteFileAtomic(*path, *text, {.mode = kOwnerOnlyFileMode}).has_value();
}

std::optional<std::string> CopilotPendingEnd::ReadText(std::string_view session) const {
  std::optional<std::string> path = FileFor(session);
  if (!path) return std::nullopt;
  Result<std::string> text = SharedFileText::ReadAllTextShared(*path, kPendingEndMaxBytes, false);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string> CopilotPendingEnd::SessionsWithPending() const {
  std::vector<std::string> sessions;
  DIR* dir = ::opendir(watchers_.directory.c_str());
  if (dir == nullptr) return sessions;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (EndsWithPendingSuffix(name)) sessions.emplace_back(name.substr(0, name.size() - kSuffix.size()));
  }
  ::closedir(dir);
  return sessions;
}

std::optional<int64_t> CopilotPendingEnd::CurrentWatcherPid(std::string_view session) const {
  return PidFileLines(watchers_.PidFile(session)).first;
}

std::string CopilotPendingEnd::IdentityOf(std::string_view text) {
  Result<JsonObject> record = json::ParseObject(text);
  if (record) {
    if (std::optional<std::string> nonce = PendingString(*record, "nonce")) {
      const JsonElement* written = record->Find("written_at");
      std::string written_text;
      if (written != nullptr) written_text = json::StringOf(*written).value_or(std::string(written->text()));
      return written_text + "|" + *nonce;
    }
  }
  return std::string(text);
}

std::string CopilotPendingEnd::ShapeOf(std::string_view path) {
  struct stat st;
  if (path.empty()) return "missing";
  if (::stat(std::string(path).c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? "missing" : "unreadable";
  const int64_t nanos = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  return std::to_string(st.st_size) + ":" + std::to_string(DateTimeOffset::FromUnixNanos(nanos).utc_ticks);
}

CopilotPendingEnd::Outcome CopilotPendingEnd::Decide(std::string_view session, std::string_view text) const {
  Result<JsonObject> parsed = json::ParseObject(text);
  if (!parsed) return Outcome::Dropped("the record is unreadable");
  JsonObject record = std::move(*parsed);
  if (std::optional<Outcome> early = OutcomeBeforeAge(record, session, root_, server_url_)) return std::move(*early);
  const TimePoint now = clock_.UtcNow();
  const std::optional<std::string> written_text = PendingString(record, "written_at");
  const std::optional<TimePoint> written_at = written_text ? PendingTime(*written_text) : std::nullopt;
  if (!written_at || now - *written_at > kMaxAge) return Outcome::Dropped(std::nullopt);
  if (std::optional<Outcome> refused = OtherSessionRefusal(record, session)) return std::move(*refused);

  const std::string path = PendingString(record, "transcript_path").value_or("");
  const std::string shape = ShapeOf(path);
  const std::optional<CopilotRunBoundary> boundary = CopilotRunBoundary::Read(path);
  const std::optional<std::string> run_id = PendingString(record, "run_id");
  if (!boundary && run_id) return {};

  if (std::optional<std::string_view> mismatch = RunMismatchOf(boundary, run_id)) {
    return MismatchOutcome(std::move(record), *mismatch, ShapeGuard{path, shape}, now);
  }
  bool removed_mismatch = false;
  while (record.Remove("mismatch")) removed_mismatch = true;

  const std::optional<int64_t> watcher_pid = PendingInteger(record, "watcher_pid");
  if (WatcherLiveness::PidAlive(watchers_, session) && CurrentWatcherPid(session) != watcher_pid) {
    return Outcome::Dropped(std::nullopt);
  }

  if (SessionOver(record, path, *written_at, now)) {
    std::optional<std::string> body = PendingString(record, "body");
    if (!body) return Outcome::Dropped(std::nullopt);
    Outcome spool;
    spool.kind = Kind::kSpool;
    spool.body = std::move(*body);
    spool.run_id = run_id;
    spool.guard = ShapeGuard{path, shape};
    return spool;
  }
  if (!removed_mismatch) return {};
  return RewriteOf(std::move(record));
}

boost::asio::awaitable<int> CopilotPendingEnd::SpoolDueAsync(std::optional<std::chrono::nanoseconds> lock_wait,
                                                             std::optional<std::chrono::nanoseconds> budget,
                                                             CancelToken cancel) {
  const Clock::SteadyTime start = clock_.SteadyNow();
  int spooled = 0;
  for (const std::string& session : SessionsWithPending()) {
    if (cancel.IsCancelled()) break;
    if (budget && clock_.SteadyNow() - start >= *budget) break;
    const std::optional<std::string> text = ReadText(session);
    if (!text) continue;
    Outcome outcome = Decide(session, *text);
    if (outcome.kind == Kind::kWait) continue;
    const std::optional<std::string> lock_path = watchers_.FileFor(session, kLockSuffix);
    if (!lock_path || !OwnerOnlyDirectory::CreateMissing(watchers_.directory)) continue;
    Result<std::optional<UniqueFd>> lock =
        co_await FileLock::AcquireAsync(*lock_path, lock_wait.value_or(kDefaultLockWait), clock_, cancel, kLockPoll);
    if (!lock || !*lock) continue;
    const std::optional<std::string> again = ReadText(session);
    if (!again || IdentityOf(*again) != IdentityOf(*text)) continue;
    if (outcome.guard && ShapeOf(outcome.guard->path) != outcome.guard->shape) continue;
    if (outcome.reason) WriteStderrLine("[drav] dropping pending Copilot end for " + session + ": " + *outcome.reason);
    const std::string path = *FileFor(session);
    switch (outcome.kind) {
      case Kind::kWait:
        break;
      case Kind::kRewrite:
        Save(session, *outcome.record);
        break;
      case Kind::kDrop:
        CopilotSpanClose::TryDelete(path);
        if (outcome.unposted_body) span_close_.Resolve(session, *outcome.unposted_body);
        break;
      case Kind::kSpool: {
        if (!span_close_.Record(session, outcome.body, outcome.run_id)) break;
        if (!hooks_.Append(session, CopilotSpanClose::kRoute, outcome.body)) break;
        ++spooled;
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) break;
        // The end is in the spool: a record left behind must not post it
        // again on the next tick.
        CopilotSpanClose::TryDelete(path);
        if (Result<JsonObject> record = json::ParseObject(*again)) {
          record->Set("spooled", ElementOfText("true"));
          Save(session, *record);
        }
        break;
      }
    }
    // Removed while still held: a process that opened it meanwhile finds no
    // record when it re-reads.
    struct stat gone;
    if (::stat(path.c_str(), &gone) != 0 && errno == ENOENT) CopilotSpanClose::TryDelete(*lock_path);
  }
  co_return spooled;
}

boost::asio::awaitable<Result<void>> CopilotPendingEnd::SpoolDueAsync(CancelToken cancel) {
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  co_await SpoolDueAsync(std::nullopt, std::nullopt, cancel);
  co_return Result<void>();
}

bool CopilotPendingEnd::HeldForWatcher(std::string_view route, std::string_view body) {
  if (route != CopilotSpanClose::kRoute) return false;
  Result<JsonObject> parsed = json::ParseObject(body);
  if (!parsed) return false;
  const std::optional<std::string> session = PendingString(*parsed, "session_id");
  const std::optional<std::string> ended_text = PendingString(*parsed, "ended_at");
  if (!session || !ended_text) return false;
  const std::optional<TimePoint> ended_at = PendingTime(*ended_text);
  if (!ended_at || clock_.UtcNow() - *ended_at > kWatcherHold) return false;
  // PidFile names nothing for an id that is not a plain file name.
  const auto [pid, token] = PidFileLines(watchers_.PidFile(*session));
  if (!pid || !token || token->empty() || *pid <= 0 || *pid > INT32_MAX) return false;
  return ProcessStartToken::Matches(static_cast<pid_t>(*pid), *token) == std::optional<bool>(true);
}

}  // namespace drav
