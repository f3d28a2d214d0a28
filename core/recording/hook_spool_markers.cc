/*
 * Turns ids into marker paths inside the partition's directory, and writes, reads, tests and
 * deletes the files there. Both path builders answer none for an id that gives no usable file
 * name, and the operations check that before they touch the disk. Request bodies and stored
 * markers go through the same object parser and run extraction, so EndedRun reads a run back by
 * the rules MarkEnded took it in. Both kinds of marker are written by the private Write.
 */
#include "core/recording/hook_spool_markers.h"

#include <unistd.h>

#include <utility>

#include "core/fs/file_modes.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/json/codec.h"
#include "core/json/element_access.h"
#include "core/recording/session_ids.h"

namespace drav {

namespace {

constexpr size_t kMaxMarkerBytes = 64 * 1024;

// The run an ended marker was written by.
struct EndedMarker {
  std::optional<std::string> agent_host_id;
  std::optional<std::string> daemon_epoch;
  // The member names have to match those SpoolRunIdentity::Of looks up; otherwise EndedRun would
  // read a written marker as the empty run.
  static constexpr auto kJson = json::Record("EndedMarker", json::Member("agent_host_id", &EndedMarker::agent_host_id),
                                             json::Member("daemon_epoch", &EndedMarker::daemon_epoch));
};

Error UnusableSessionId(std::string_view id) {
  Error error = Error::Make("unusable-session-id", "The session id names no spool file");
  error.subject = std::string(id);
  return error;
}

}  // namespace

// Text that does not parse and valid JSON of another kind, such as `[1]`, both answer none, so
// callers cannot tell the two apart.
std::optional<json::JsonElement> SpoolJsonObject(std::string_view text) {
  Result<json::JsonElement> element = json::ParseElement(text, json::VendorInputOptions());
  if (!element || element->kind() != json::JsonElement::Kind::kObject) return std::nullopt;
  return std::move(*element);
}

SpoolRunIdentity SpoolRunIdentity::Of(std::string_view body) {
  std::optional<json::JsonElement> object = SpoolJsonObject(body);
  if (!object) return {};
  // One member of the wrong type empties the whole run: `{"agent_host_id":"a","daemon_epoch":5}`
  // gives neither field, not the host alone.
  return Of(*object).value_or(SpoolRunIdentity{});
}

std::optional<SpoolRunIdentity> SpoolRunIdentity::Of(const json::JsonElement& object) {
  SpoolRunIdentity run;
  for (auto [name, field] : {std::pair{"agent_host_id", &SpoolRunIdentity::agent_host_id},
                             std::pair{"daemon_epoch", &SpoolRunIdentity::daemon_epoch}}) {
    std::optional<json::JsonElement> value = json::MemberOf(object, name);
    if (!value || value->kind() == json::JsonElement::Kind::kNull) continue;
    std::optional<std::string> text = json::StringOf(*value);
    if (!text) return std::nullopt;
    run.*field = std::move(*text);
  }
  return run;
}

// A field missing on either side tells nothing apart, so the empty run is never another run. Host
// "a" with epoch "1" is another than host "a" with epoch "2", but not than host "a" without an
// epoch, although operator== calls that pair unequal.
bool SpoolRunIdentity::IsAnotherThan(const SpoolRunIdentity& run) const {
  const bool other_host = agent_host_id && run.agent_host_id && *agent_host_id != *run.agent_host_id;
  const bool other_epoch = daemon_epoch && run.daemon_epoch && *daemon_epoch != *run.daemon_epoch;
  return other_host || other_epoch;
}

HookSpoolMarkers::HookSpoolMarkers(SpoolPartition partition, AtomicWriteCalls& writes)
    : partition_(std::move(partition)), writes_(writes) {}

std::optional<std::string> HookSpoolMarkers::EndedMarkerPath(std::string_view id) const {
  std::optional<std::string> key = SpoolKeys::KeyFor(id);
  if (!key) return std::nullopt;
  return JoinPath(partition_.directory, ".ended-" + *key);
}

// Only the file's existence counts. A damaged marker still marks the session as ended, while
// EndedRun answers none for it.
bool HookSpoolMarkers::IsMarkedEnded(std::string_view id) const {
  const std::optional<std::string> path = EndedMarkerPath(id);
  return path && ::access(path->c_str(), F_OK) == 0;
}

Result<void> HookSpoolMarkers::MarkEnded(std::string_view id, std::optional<std::string_view> body) const {
  const std::optional<std::string> path = EndedMarkerPath(id);
  if (!path) return UnusableSessionId(id);
  // A body that is no JSON object does not stop the marking: the session is still marked, with the
  // empty run.
  const SpoolRunIdentity run = body ? SpoolRunIdentity::Of(*body) : SpoolRunIdentity{};
  // A record of plain strings always writes (text that is not UTF-8 becomes
  // the replacement character).
  Result<std::string> text = json::Write(EndedMarker{run.agent_host_id, run.daemon_epoch});
  if (!text) return text.error();
  return Write(*path, *text);
}

std::optional<SpoolRunIdentity> HookSpoolMarkers::EndedRun(std::string_view id) const {
  const std::optional<std::string> path = EndedMarkerPath(id);
  if (!path) return std::nullopt;
  Result<std::string> text = SharedFileText::ReadAllTextShared(*path, kMaxMarkerBytes, /*follow_links=*/false);
  if (!text) return std::nullopt;
  std::optional<json::JsonElement> object = SpoolJsonObject(*text);
  if (!object) return std::nullopt;
  // A marker without run members answers the empty run, which is a value and not the same as none.
  return SpoolRunIdentity::Of(*object);
}

void HookSpoolMarkers::ClearEnded(std::string_view id) const {
  // A failed deletion is not reported, so the marker may still be there afterwards.
  if (const std::optional<std::string> path = EndedMarkerPath(id)) (void)SpoolFiles::Delete(*path);
}

std::optional<std::string> HookSpoolMarkers::PolicySnapshotMarkerPath(std::string_view session_id,
                                                                      std::string_view snapshot_id) const {
  std::optional<std::string> key = SpoolKeys::KeyFor(session_id);
  if (!key || snapshot_id.empty()) return std::nullopt;
  // An id shorter than 16 bytes is used whole. The cut comes before the name check, so only the
  // bytes that end up in the name are judged.
  const std::string name = ".policy-snapshot-" + *key + "-" + std::string(snapshot_id.substr(0, 16));
  // The snapshot id comes from a request body: it never names a path.
  if (!IsPlainFileName(name)) return std::nullopt;
  return JoinPath(partition_.directory, name);
}

Result<void> HookSpoolMarkers::RecordPolicySnapshotDelivered(std::string_view body) const {
  std::optional<json::JsonElement> object = SpoolJsonObject(body);
  if (!object) return {};
  const std::optional<std::string> session = json::StringMemberOf(*object, "session_id");
  const std::optional<std::string> snapshot = json::StringMemberOf(*object, "snapshot_id");
  // The marker's name needs both ids, so a body with only one of them is left unmarked.
  if (!session || !snapshot) return {};
  const std::optional<std::string> path = PolicySnapshotMarkerPath(*session, *snapshot);
  if (!path) return {};
  return Write(*path, "");
}

Result<void> HookSpoolMarkers::Write(const std::string& path, std::string_view text) const {
  // The directory has to exist before the file can be written in it; when it cannot be made, that
  // error is returned and no write is tried.
  if (Result<void> made = partition_.EnsureDirectory(); !made) return made.error();
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  return WriteFileAtomicWith(writes_, path, text, options);
}

}  // namespace drav
