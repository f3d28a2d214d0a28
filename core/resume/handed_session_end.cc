/*
 * Keeps session-end requests as files in the watcher directory and takes them through claim,
 * delivery and retry by renaming, rewriting or deleting the file. ClaimHandedEnd takes a request
 * at once, while SpoolDue takes those left waiting past the grace period; both go through
 * TryClaim, which peeks at a parked file before TryClaimAt renames it. A claimed request must end
 * in TryDelete, Unclaim or Defer, or it stays claimed until RecoverAbandoned finds its process
 * gone. The file is the shared state: its name shows the owner, its text the payload and retry
 * data, its modification time the hand-over.
 */
#include "core/resume/handed_session_end.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/contracts/vendor_facts.h"
#include "core/fs/atomic_write.h"
#include "core/fs/exclusive_publish.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/harness/disabled_sessions.h"
#include "core/http/server_identity.h"
#include "core/json/element_access.h"
#include "core/json/writer.h"
#include "core/recording/session_ids.h"
#include "core/recording/watcher_liveness.h"
#include "core/resume/resume_end_fence.h"

namespace drav {

using json::JsonElement;
using TimePoint = HandedSessionEndRequest::TimePoint;

namespace {

constexpr std::string_view kHandoff = "drav_handoff";
// Added after the claimer's id, so a claimed name no longer ends in kSuffix. IsParkedName then
// rejects it, which keeps other claimers and the pending lists away from it.
constexpr std::string_view kClaimedSuffix = ".claimed";

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The names of the regular files directly in `directory` that `keep`
// accepts; empty when the directory is missing or unreadable.
template <class Keep>
std::vector<std::string> FileNames(const std::string& directory, const Keep& keep) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The name test runs first, so files of other kinds in the directory cost no lstat.
    if (!keep(name)) continue;
    struct stat st;
    const std::string path = JoinPath(directory, name);
    // lstat does not follow links, so a symbolic link is skipped like a directory. A file that
    // vanished since readdir is skipped too.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

// The session id ends at the first dot: "s1.x-end-requested" gives "s1". IsParkedName has already
// ruled out a name that starts with a dot, so the id is not empty.
std::string SessionOf(std::string_view parked_name) { return std::string(parked_name.substr(0, parked_name.find('.'))); }

std::optional<TimePoint> LastWrite(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The fallback for text whose hand-over member is absent or malformed: the whole text becomes the
// payload and the other fields keep their defaults, so no retry wait or server limit applies.
HandedEndState Stateless(std::string_view text) {
  HandedEndState state;
  state.payload = std::string(text);
  return state;
}

std::string WriteObject(const json::JsonObject& object) {
  std::string text;
  json::Writer writer(json::ContextOptions(), text);
  writer.BeginObject();
  for (const auto& [name, value] : object) {
    writer.Name(name);
    writer.Element(value);
  }
  writer.EndObject();
  return std::string(writer.text());
}

// Parses the text into an element; none when it is not valid JSON.
std::optional<JsonElement> ElementText(const std::string& text) {
  Result<JsonElement> element = json::ParseElement(text);
  if (!element) return std::nullopt;
  return std::move(*element);
}

// Builds a string element by writing the value as JSON and parsing it back, so that quotes and
// control characters get their escapes from the writer.
JsonElement StringElement(std::string_view value) {
  std::string text;
  json::Writer writer(json::ContextOptions(), text);
  writer.String(value);
  return ElementText(std::string(writer.text())).value_or(JsonElement::Null());
}

// A number outside the 32-bit range gives none instead of being cut down: 2147483648 is refused,
// 2147483647 is kept. Parse then treats the hand-over member as malformed.
std::optional<int32_t> Int32Of(const JsonElement& element) {
  std::optional<int64_t> value = json::Int64Of(element);
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*value);
}

}  // namespace

int64_t HandedSessionEndRequest::TicksOf(TimePoint at) {
  return json::DateTimeOffset::FromSystemTime(at).utc_ticks;
}

bool HandedSessionEndRequest::HandedOverBy(std::string_view vendor) {
  return HostedVendorTraits::Of(vendor).hands_session_end_over;
}

bool HandedSessionEndRequest::IsParkedName(std::string_view file_name) {
  // kMinNameLength equals the length of kSuffix, so this is a cheap first test; the dot test below
  // demands a session id in front.
  if (file_name.size() < kMinNameLength || !EndsWith(file_name, kSuffix)) return false;
  const size_t dot = file_name.find('.');
  return dot != std::string_view::npos && dot != 0;
}

// The character right after the id must be a dot, so session "s1" does not match
// "s12.x-end-requested". One or two dots are accepted in the whole name, which leaves room for one
// dot beyond the one that ends the id.
bool HandedSessionEndRequest::OfSession(std::string_view file_name, std::string_view session_id) {
  if (!IsParkedName(file_name) || file_name.size() <= session_id.size() || file_name[session_id.size()] != '.') {
    return false;
  }
  if (ToLowerAscii(file_name.substr(0, session_id.size())) != ToLowerAscii(session_id)) return false;
  const auto dots = std::count(file_name.begin(), file_name.end(), '.');
  return dots == 1 || dots == 2;
}

// The process id serves as claim id because RecoverAbandoned reads it back from the file name to
// find out whether the claimer still runs.
std::string HandedSessionEndRequest::OwnClaim() { return std::to_string(getpid()); }

std::vector<std::string> HandedSessionEndRequest::SessionsWithPending(const WatcherPaths& watchers) {
  std::vector<std::string> sessions;
  for (const std::string& name : FileNames(watchers.directory, IsParkedName)) {
    std::string session = SessionOf(name);
    // A session can have several parked files, one per tag, but is listed once. The comparison is
    // exact, so ids differing in case are listed separately although OfSession matches the files
    // of both.
    if (std::find(sessions.begin(), sessions.end(), session) == sessions.end()) sessions.push_back(std::move(session));
  }
  return sessions;
}

std::vector<std::string> HandedSessionEndRequest::Pending(const WatcherPaths& watchers, std::string_view session_id) {
  std::vector<std::pair<TimePoint, std::string>> dated;
  for (const std::string& name :
       FileNames(watchers.directory, [&](std::string_view name) { return OfSession(name, session_id); })) {
    std::string path = JoinPath(watchers.directory, name);
    // A file claimed or deleted since the directory was read has no last write time and drops out
    // here.
    if (std::optional<TimePoint> at = LastWrite(path)) dated.emplace_back(*at, std::move(path));
  }
  // Stable, so files with the same time keep the order in which the directory gave them. Defer
  // restores the first hand-over time, so a retried request keeps its place by age.
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> paths;
  for (auto& [at, path] : dated) paths.push_back(std::move(path));
  return paths;
}

std::optional<std::string> HandedSessionEndRequest::ResumedPathFor(const WatcherPaths& watchers,
                                                                   std::string_view session_id) {
  return watchers.FileFor(session_id, ".muse-resumed");
}

// Splits the parked text into the hook payload and the state Render stored beside it. An absent
// member leaves its default, while one of the wrong type or range sends the whole text back
// through Stateless, with the hand-over member still inside the payload.
HandedEndState HandedSessionEndRequest::Parse(std::string_view text) {
  Result<json::JsonObject> root = json::ParseObject(text);
  if (!root) return Stateless(text);
  const JsonElement* handoff = root->Find(kHandoff);
  if (handoff == nullptr || handoff->kind() != JsonElement::Kind::kObject) return Stateless(text);
  HandedEndState state;
  // A null server means the same as none, which is how Render writes it. Any other value that is
  // not a string makes the member malformed.
  if (std::optional<JsonElement> server = json::MemberOf(*handoff, "server");
      server && server->kind() != JsonElement::Kind::kNull) {
    state.server = json::StringOf(*server);
    if (!state.server) return Stateless(text);
  }
  if (std::optional<JsonElement> attempts = json::MemberOf(*handoff, "attempts")) {
    std::optional<int32_t> count = Int32Of(*attempts);
    if (!count) return Stateless(text);
    state.attempts = *count;
  }
  if (std::optional<JsonElement> not_before = json::MemberOf(*handoff, "not_before")) {
    std::optional<int64_t> ticks = json::Int64Of(*not_before);
    // The upper bound keeps the ticks within the range of dates they count, and a negative count
    // has no date.
    if (!ticks || *ticks < 0 || *ticks > kMaxTicks) return Stateless(text);
    state.not_before_ticks = *ticks;
  }
  if (std::optional<JsonElement> vendor = json::MemberOf(*handoff, "vendor")) {
    std::optional<std::string> id = json::StringOf(*vendor);
    if (!id) return Stateless(text);
    // An empty vendor keeps the default, so Route does not end in a bare slash because of it.
    if (!id->empty()) state.vendor = std::move(*id);
  }
  if (std::optional<JsonElement> pid = json::MemberOf(*handoff, "agent_pid");
      pid && pid->kind() != JsonElement::Kind::kNull) {
    state.agent_pid = Int32Of(*pid);
    if (!state.agent_pid) return Stateless(text);
  }
  // Repeats until nothing is removed, so a name that occurs more than once in the object goes
  // completely and does not reach the payload.
  while (root->Remove(kHandoff)) {
  }
  state.payload = WriteObject(*root);
  return state;
}

// The reverse of Parse: adds the hand-over member to the payload object. The early return keeps a
// bare payload byte for byte, since Parse would fill in the same defaults. A payload that is not a
// JSON object has no place for the member and is returned as it came.
std::string HandedSessionEndRequest::Render(std::string_view payload, const std::optional<std::string>& server,
                                            int32_t attempts, int64_t not_before_ticks, std::string_view vendor,
                                            std::optional<int32_t> agent_pid) {
  // A stateless request's hand-over is left implicit.
  if (!server && attempts == 0 && vendor == HandedEndState{}.vendor && !agent_pid) return std::string(payload);
  Result<json::JsonObject> root = json::ParseObject(payload);
  if (!root) return std::string(payload);
  std::string text;
  json::Writer writer(json::ContextOptions(), text);
  writer.BeginObject();
  writer.Name("server");
  if (server) {
    writer.String(*server);
  } else {
    writer.Null();
  }
  writer.Name("attempts");
  writer.Int64(attempts);
  writer.Name("not_before");
  writer.Int64(not_before_ticks);
  writer.Name("vendor");
  writer.String(vendor);
  writer.Name("agent_pid");
  if (agent_pid) {
    writer.Int64(*agent_pid);
  } else {
    writer.Null();
  }
  writer.EndObject();
  std::optional<JsonElement> handoff = ElementText(std::string(writer.text()));
  if (!handoff) return std::string(payload);
  // Set after the payload was parsed, so the state written here stands in place of a member of
  // that name in the payload.
  root->Set(kHandoff, std::move(*handoff));
  return WriteObject(*root);
}

// Reads without claiming. Another process may take or replace the file right afterwards, so the
// answer serves to choose a candidate, and TryClaimAt reads the text again once it owns the file.
std::optional<HandedEndState> HandedSessionEndRequest::Peek(const std::string& path) {
  Result<std::string> text = SharedFileText::ReadAllTextShared(path, std::nullopt, false);
  if (!text) return std::nullopt;
  return Parse(*text);
}

std::optional<TimePoint> HandedSessionEndRequest::HandedAtOf(const std::string& path) { return LastWrite(path); }

// The rename decides who owns the request: with process id 4242, "s1.x-end-requested" becomes
// "s1.x-end-requested.4242.claimed". Losing the race or failing to rename both give none, and
// TryClaim goes on to the next path.
std::optional<HandedSessionEndRequest> HandedSessionEndRequest::TryClaimAt(const std::string& path,
                                                                           std::string_view claim_id) {
  const std::string claimed = path + "." + std::string(claim_id) + std::string(kClaimedSuffix);
  Result<bool> renamed = ExclusivePublish::TryRename(path, claimed);
  if (!renamed || !*renamed) return std::nullopt;
  // Text and time are read from the claimed name, after the rename, so they belong to the file
  // that was won and not to one parked later under the old name. Renaming leaves the modification
  // time alone, so it still tells when the request was handed over.
  Result<std::string> text = SharedFileText::ReadAllTextShared(claimed, std::nullopt, false);
  std::optional<TimePoint> at = LastWrite(claimed);
  // Left claimed: RecoverAbandoned returns it once this process is gone.
  if (!text || !at) return std::nullopt;
  HandedEndState state = Parse(*text);
  // An empty or blank payload has nothing to deliver, so the file is removed instead of being put
  // back, where it would be claimed again and again.
  if (TrimAscii(state.payload).empty()) {
    TryDelete(claimed);
    return std::nullopt;
  }
  HandedSessionEndRequest request;
  request.payload = std::move(state.payload);
  request.claimed_path = claimed;
  request.handed_at = *at;
  request.source_path = path;
  request.server = std::move(state.server);
  request.vendor = std::move(state.vendor);
  request.agent_pid = state.agent_pid;
  request.attempts = state.attempts;
  return request;
}

bool HandedSessionEndRequest::ServerMatches(const std::optional<std::string>& request_server,
                                            const std::optional<std::string>& server) {
  if (!request_server) return true;
  return ServerIdentity::SameServer(*request_server,
                                    server ? std::optional<std::string_view>(*server) : std::nullopt);
}

// Passes no age limit, so a request can be claimed as soon as it is parked; a retry time set by
// Defer still has to pass first.
std::optional<HandedSessionEndRequest> HandedSessionEndRequest::ClaimHandedEnd(const WatcherPaths& watchers,
                                                                               std::string_view session_id,
                                                                               const std::optional<std::string>& server,
                                                                               const Clock& clock) {
  return TryClaim(
      watchers, session_id, OwnClaim(), clock,
      [&server](const std::optional<std::string>& request_server) { return ServerMatches(request_server, server); },
      std::nullopt);
}

// Tells whether the session was resumed at or after the hand-over, judged by the marker file's
// modification time. A marker without text counts for any server, and so does a request without
// one. If the marker is absent, older or unreadable, the answer is false and the end goes ahead.
bool HandedSessionEndRequest::ResumedSince(const WatcherPaths& watchers, std::string_view session_id,
                                           TimePoint handed_at, const std::optional<std::string>& server) {
  std::optional<std::string> path = ResumedPathFor(watchers, session_id);
  if (!path) return false;
  std::optional<TimePoint> at = LastWrite(*path);
  if (!at || *at < handed_at) return false;
  if (!server) return true;
  Result<std::string> text = SharedFileText::ReadAllTextShared(*path, std::nullopt, false);
  if (!text) return false;
  if (text->empty()) return true;
  return ServerIdentity::SameServer(*text, *server);
}

// True when another live process than the one that handed over the end has claimed the session.
// Without an agent pid, or with a session id that does not parse, nothing can be compared and the
// request stands.
bool HandedSessionEndRequest::SupersededOn(const HandedSessionEndRequest& request, const AgentSessionNotes& notes,
                                           std::string_view session_id) {
  if (!request.agent_pid) return false;
  std::optional<SessionId> id = SessionId::Parse(session_id);
  if (!id) return false;
  return notes.LiveClaimantOtherThan(*id, *request.agent_pid).has_value();
}

// Gives a claimed request back under its parked name. It reads just the two paths, which lets
// RecoverAbandoned pass a request with nothing else filled in.
void HandedSessionEndRequest::Unclaim(const HandedSessionEndRequest& request) {
  struct stat st;
  if (lstat(request.source_path.c_str(), &st) == 0) {
    // A newer request was parked meanwhile: it stands for this one.
    TryDelete(request.claimed_path);
    return;
  }
  // A request can be parked between the check above and this rename, so the rename must not
  // overwrite. When it answers false the claimed copy is dropped; on an error the file stays
  // claimed for RecoverAbandoned.
  Result<bool> moved = ExclusivePublish::TryRename(request.claimed_path, request.source_path);
  if (moved && !*moved) TryDelete(request.claimed_path);
}

std::chrono::seconds HandedSessionEndRequest::DelayFor(int32_t attempts) {
  // The clamp keeps the shift within range: 30 << 16 is 1966080, far below the 64-bit limit.
  // Attempts 0, 1 and 5 give 30, 60 and 960 s; attempt 6 would give 1920 and is cut to 1800.
  const int exponent = std::clamp(attempts, 0, 16);
  const int64_t delay = kFirstDelay.count() << exponent;
  return std::chrono::seconds(std::min<int64_t>(delay, kMaxDelay.count()));
}

void HandedSessionEndRequest::Defer(const HandedSessionEndRequest& request, const Clock& clock) {
  // Stops at the largest value, because adding one to it would overflow a signed integer. The
  // delay below uses the old count, so the first failure stores attempts 1 and waits 30 s.
  const int32_t attempts = request.attempts == INT32_MAX ? INT32_MAX : request.attempts + 1;
  const int64_t not_before = TicksOf(clock.UtcNow() + DelayFor(request.attempts));
  const std::string text =
      Render(request.payload, request.server, attempts, not_before, request.vendor, request.agent_pid);
  // Parked again only where no newer request stands, with the time it was
  // handed at as the file's modification time.
  AtomicWriteOptions options;
  options.mode = 0600;
  options.sync = false;
  options.temporary_name = ProcessTemporaryName;
  options.replace = false;
  options.times = request.handed_at;
  // The parked file is written before the claimed one is deleted, so the request exists on disk
  // throughout. If the process ends in between, RecoverAbandoned finds the parked file standing
  // and drops the claimed copy.
  if (WriteFileAtomic(request.source_path, text, options)) {
    TryDelete(request.claimed_path);
    return;
  }
  // Reached when the write failed or the parked name was taken: the request goes back with its old
  // attempt count, or gives way to the newer one.
  Unclaim(request);
}

void HandedSessionEndRequest::TryDelete(const std::string& path) { (void)unlink(path.c_str()); }

// Puts back claims whose process has ended. "s1.x-end-requested.4242.claimed" loses its ending,
// then splits at the last dot into the parked name and the id 4242. Names that do not split this
// way are left untouched.
void HandedSessionEndRequest::RecoverAbandoned(const WatcherPaths& watchers) {
  const auto is_claim = [](std::string_view name) {
    if (!EndsWith(name, kClaimedSuffix)) return false;
    return name.find(std::string(kSuffix) + ".") != std::string_view::npos;
  };
  for (const std::string& name : FileNames(watchers.directory, is_claim)) {
    const std::string stripped = name.substr(0, name.size() - kClaimedSuffix.size());
    const size_t dot = stripped.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string parked = stripped.substr(0, dot);
    const std::string_view claim = std::string_view(stripped).substr(dot + 1);
    if (!EndsWith(parked, kSuffix)) continue;
    int pid = 0;
    const auto [end, ec] = std::from_chars(claim.data(), claim.data() + claim.size(), pid);
    // The whole part must be a number: "42x" stops the parse before the end and is skipped, so a
    // file with some other claim id is not taken for that of process 42.
    if (ec != std::errc() || end != claim.data() + claim.size() || claim.empty()) continue;
    // A claim of a process not known to be gone is left alone, as that process may be delivering
    // it right now.
    if (!WatcherLiveness::IsGone(pid, "")) continue;
    HandedSessionEndRequest request;
    request.claimed_path = JoinPath(watchers.directory, name);
    request.source_path = JoinPath(watchers.directory, parked);
    Unclaim(request);
  }
}

// Picks the host id and daemon epoch out of the payload and leaves the decision to ResumeEndFence.
// An empty id counts as none, and the epoch is read only beside a host id. A payload that is not
// an object is still put to the fence, with neither value.
bool HandedSessionEndSweep::HeldForResume(std::string_view payload, std::string_view session_id,
                                          const DaemonStore& store, const Clock& clock, AtomicWriteCalls& writes) {
  std::optional<std::string> agent_host_id;
  std::optional<std::string> daemon_epoch;
  if (Result<JsonElement> root = json::ParseElement(payload, json::VendorInputOptions());
      root && root->kind() == JsonElement::Kind::kObject) {
    // A member that is not a string ends the reading; what was read before
    // it stays in use.
    if (std::optional<JsonElement> host = json::MemberOf(*root, "agent_host_id")) agent_host_id = json::StringOf(*host);
    if (agent_host_id && agent_host_id->empty()) agent_host_id.reset();
    if (agent_host_id) {
      if (std::optional<JsonElement> epoch = json::MemberOf(*root, "daemon_epoch")) daemon_epoch = json::StringOf(*epoch);
      if (daemon_epoch && daemon_epoch->empty()) daemon_epoch.reset();
    }
  }
  return ResumeEndFence::ShouldHold(agent_host_id, daemon_epoch, std::string(session_id), store, clock, writes);
}

// Turns any payload into an object the spool can take. Text that does not parse becomes an object
// with reason "other"; a value of another kind, such as [1], starts from an empty object. Members
// the payload already has are kept, apart from the session id.
std::string HandedSessionEndSweep::Spoolable(std::string_view payload, std::string_view session_id) {
  json::JsonObject body;
  if (Result<JsonElement> root = json::ParseElement(payload, json::VendorInputOptions()); !root) {
    body.Set("reason", StringElement("other"));
  } else if (root->kind() == JsonElement::Kind::kObject) {
    if (Result<json::JsonObject> object = json::ParseObject(payload)) body = std::move(*object);
  }
  // Overwrites an id in the payload, so the body names the same session as the parked file.
  body.Set("session_id", StringElement(session_id));
  for (const std::string_view name : {"transcript_path", "cwd"}) {
    const JsonElement* value = body.Find(name);
    // Null counts as absent here, so the body carries these members with a value in either case.
    if (value == nullptr || value->kind() == JsonElement::Kind::kNull) body.Set(name, StringElement(""));
  }
  const JsonElement* event = body.Find("hook_event_name");
  if (event == nullptr || event->kind() == JsonElement::Kind::kNull) {
    body.Set("hook_event_name", StringElement("SessionEnd"));
  }
  return WriteObject(body);
}

int HandedSessionEndSweep::SpoolDue(const WatcherPaths& watchers, const HookSpool& spool,
                                    const std::optional<ConfigRoot>& root, const std::optional<std::string>& server,
                                    const DaemonStore& store, const Clock& clock, AtomicWriteCalls& writes,
                                    const AgentSessionNotes* notes) {
  using Request = HandedSessionEndRequest;
  // Runs before the sessions are listed, so requests of ended processes are parked again in time
  // for this sweep.
  Request::RecoverAbandoned(watchers);
  const std::string claim = Request::OwnClaim();
  const auto server_matches = [&server](const std::optional<std::string>& request_server) {
    return Request::ServerMatches(request_server, server);
  };
  int spooled = 0;
  for (const std::string& session : Request::SessionsWithPending(watchers)) {
    // Requests collected here stay claimed until the loop ends. Putting them back at once could
    // let the next TryClaim pick the same one again, and the loop might not end.
    std::vector<Request> held;
    std::vector<Request> failed;
    for (;;) {
      const TimePoint now = clock.UtcNow();
      std::optional<Request> request =
          Request::TryClaim(watchers, session, claim, clock, server_matches, std::optional<TimePoint>(now - kGrace));
      if (!request) break;
      if (root && DisabledSessions::IsDisabledByPerson(session, *root)) {
        Request::TryDelete(request->claimed_path);
        continue;
      }
      // TryClaim has already tested the age, but the file may have been replaced between that test
      // and the rename. The time read after the claim decides, and a fresh request goes back for
      // its own process.
      if (now - request->handed_at < kGrace) {
        held.push_back(std::move(*request));
        continue;
      }
      // Three reasons to drop the end for good: the session was resumed since, another live
      // process has it, or the fence holds it. The fence is asked last, so it is not consulted
      // when one of the others applies.
      if (Request::ResumedSince(watchers, session, request->handed_at, request->server) ||
          (notes != nullptr && Request::SupersededOn(*request, *notes, session)) ||
          HeldForResume(request->payload, session, store, clock, writes)) {
        Request::TryDelete(request->claimed_path);
        continue;
      }
      // Deleted only once the spool has accepted it. If the process ends between the two steps,
      // the request is recovered and may be spooled twice, but it is not lost.
      if (spool.Append(session, request->Route(), Spoolable(request->payload, session))) {
        Request::TryDelete(request->claimed_path);
        ++spooled;
      } else {
        failed.push_back(std::move(*request));
      }
    }
    for (const Request& request : held) Request::Unclaim(request);
    // Failed requests get a later retry time and a higher attempt count, while held ones go back
    // unchanged because delivery was not tried.
    for (const Request& request : failed) Request::Defer(request, clock);
  }
  return spooled;
}

}  // namespace drav
