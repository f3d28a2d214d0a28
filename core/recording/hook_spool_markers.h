#pragma once

// The small files a hook spool keeps beside its entries in the server's
// partition: the ended marker (".ended-<key>"), which remembers that a
// session's end was delivered and by which run, and the delivery markers of
// spooled policy snapshots (".policy-snapshot-<key>-<first 16 characters of
// the snapshot id>", empty). A marker that could not be written is said to
// the caller; it is never taken to exist.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/fs/atomic_write.h"
#include "core/json/json.h"
#include "core/recording/spool_partition.h"

namespace drav {

// The run of a session an entry belongs to.
struct SpoolRunIdentity {
  std::optional<std::string> agent_host_id;
  std::optional<std::string> daemon_epoch;

  bool operator==(const SpoolRunIdentity&) const = default;

  // The run a request body names; a body without one names the empty run.
  static SpoolRunIdentity Of(std::string_view body);
  // None when a member is there with a type other than a string (null
  // counts as absent).
  static std::optional<SpoolRunIdentity> Of(const json::JsonElement& object);
  // Another run than `run`: a host or an epoch both name and tell apart.
  bool IsAnotherThan(const SpoolRunIdentity& run) const;
};

// The element when the text is one JSON object, read by the contract's reader.
std::optional<json::JsonElement> SpoolJsonObject(std::string_view text);

class HookSpoolMarkers {
 public:
  // Every marker is written through `writes`, which outlives this.
  HookSpoolMarkers(SpoolPartition partition, AtomicWriteCalls& writes);

  std::optional<std::string> EndedMarkerPath(std::string_view id) const;
  bool IsMarkedEnded(std::string_view id) const;
  // Replaces the ended marker with the run of `body` (none: the empty run).
  Result<void> MarkEnded(std::string_view id, std::optional<std::string_view> body) const;
  // The run the marker names; none when there is no marker or it is damaged.
  std::optional<SpoolRunIdentity> EndedRun(std::string_view id) const;
  void ClearEnded(std::string_view id) const;

  std::optional<std::string> PolicySnapshotMarkerPath(std::string_view session_id, std::string_view snapshot_id) const;
  // Marks the snapshot a delivered "policy-snapshot" body names; a body
  // naming none (or no usable one) needs no marker and succeeds.
  Result<void> RecordPolicySnapshotDelivered(std::string_view body) const;

 private:
  Result<void> Write(const std::string& path, std::string_view text) const;

  SpoolPartition partition_;
  AtomicWriteCalls& writes_;
};

}  // namespace drav
