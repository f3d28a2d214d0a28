#pragma once

// The records of workspace change tracking: the snapshots of a working
// tree, the span files that the span writer leaves under the configuration
// root, and the change requests that the workspace spool holds and uploads to
// "/hooks/workspace-changes". Member names are lower camel case, nulls are
// written, output is compact. The snapshot is a format shared with the span
// writer: both sides stamp paths the same way.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

// One path reported by `git status`.
struct WorkspaceEntry {
  // The porcelain v1 letters X and Y ("??", " M", ...).
  std::optional<std::string> code;
  // The source of a rename or copy.
  std::optional<std::string> original_path;
  // The content stamp; none when the path got none.
  std::optional<std::string> hash;

  bool operator==(const WorkspaceEntry&) const = default;
  static constexpr auto kJson = json::Record("WorkspaceEntry", json::Member("code", &WorkspaceEntry::code),
                                             json::Member("originalPath", &WorkspaceEntry::original_path),
                                             json::Member("hash", &WorkspaceEntry::hash));
};

// What `git status` and the reflogs say of a working tree at one moment.
struct WorkspaceSnapshot {
  static constexpr std::string_view kUnborn = "unborn";

  // The commit HEAD resolves to, or "unborn".
  std::optional<std::string> head;
  // Reflog lengths: 0 without a reflog, -1 when undetermined.
  int32_t head_reflog = 0;
  int32_t stash_reflog = 0;
  // Repository-relative path to entry, in status order.
  std::optional<json::Map<WorkspaceEntry>> entries;
  // Incomplete: entries capped, output cut, a stamp skipped, a reflog
  // undetermined.
  bool truncated = false;

  bool operator==(const WorkspaceSnapshot&) const = default;
  static constexpr auto kJson =
      json::Record("WorkspaceSnapshot", json::Member("head", &WorkspaceSnapshot::head).Required(),
                   json::Member("headReflog", &WorkspaceSnapshot::head_reflog),
                   json::Member("stashReflog", &WorkspaceSnapshot::stash_reflog),
                   json::Member("entries", &WorkspaceSnapshot::entries).Required(),
                   json::Member("truncated", &WorkspaceSnapshot::truncated));
};

// The agent run that opened a span.
struct WorkspaceRun {
  std::optional<std::string> id;

  bool operator==(const WorkspaceRun&) const = default;
  static constexpr auto kJson = json::Record("WorkspaceRun", json::Member("id", &WorkspaceRun::id));
};

// A span file: one agent run's stretch of work in one repository.
struct WorkspaceSpan {
  json::Guid span_id;
  std::optional<std::string> session_id;
  std::optional<std::string> repo_root;
  json::DateTimeOffset opened_at;
  // The snapshot taken when the span opened.
  std::optional<WorkspaceSnapshot> snapshot;
  std::optional<WorkspaceRun> run;

  bool operator==(const WorkspaceSpan&) const = default;
  static constexpr auto kJson = json::Record(
      "WorkspaceSpan", json::Member("spanId", &WorkspaceSpan::span_id),
      json::Member("sessionId", &WorkspaceSpan::session_id), json::Member("repoRoot", &WorkspaceSpan::repo_root),
      json::Member("openedAt", &WorkspaceSpan::opened_at), json::Member("snapshot", &WorkspaceSpan::snapshot),
      json::Member("run", &WorkspaceSpan::run));
};

// Which spans a session end closes: those of the named run, else those
// opened by the time, else all.
struct WorkspaceRunCutoff {
  std::optional<std::string> run_id;
  std::optional<json::DateTimeOffset> opened_by;

  bool Covers(const WorkspaceSpan& span) const;
  bool operator==(const WorkspaceRunCutoff&) const = default;
};

// The limits of workspace tracking.
struct WorkspaceBounds {
  int32_t status_entries = 2000;
  int32_t hashed_paths = 1000;
  int64_t hashed_bytes = int64_t{64} << 20;
  int64_t file_bytes = int64_t{16} << 20;
  std::chrono::nanoseconds snapshot_budget = std::chrono::milliseconds(1500);
  int32_t history_entries = 50;
  int32_t event_bytes = 1 << 20;

  bool operator==(const WorkspaceBounds&) const = default;
};

// One changed path of a change request.
struct WorkspaceChange {
  std::optional<std::string> path;
  // "create", "edit" or "delete".
  std::optional<std::string> change_type;

  bool operator==(const WorkspaceChange&) const = default;
  static constexpr auto kJson = json::Record("WorkspaceChange", json::Member("path", &WorkspaceChange::path),
                                             json::Member("changeType", &WorkspaceChange::change_type));
};

// The changes between two snapshots, sorted by path in byte order, one per
// path.
struct WorkspaceDetection {
  std::vector<WorkspaceChange> changes;
  bool truncated = false;
  bool operator==(const WorkspaceDetection&) const = default;
};

// The changes of one span: a spool file's content and the upload's body.
struct WorkspaceChangesRequest {
  std::optional<std::string> session_id;
  json::Guid span_id;
  std::optional<std::string> repo_root;
  json::DateTimeOffset span_opened_at;
  // The span's close.
  json::DateTimeOffset observed_at;
  // Sorted by path.
  std::optional<std::vector<WorkspaceChange>> changes;
  bool truncated = false;

  bool operator==(const WorkspaceChangesRequest&) const = default;
  static constexpr auto kJson =
      json::Record("WorkspaceChangesRequest", json::Member("sessionId", &WorkspaceChangesRequest::session_id),
                   json::Member("spanId", &WorkspaceChangesRequest::span_id),
                   json::Member("repoRoot", &WorkspaceChangesRequest::repo_root),
                   json::Member("spanOpenedAt", &WorkspaceChangesRequest::span_opened_at),
                   json::Member("observedAt", &WorkspaceChangesRequest::observed_at),
                   json::Member("changes", &WorkspaceChangesRequest::changes),
                   json::Member("truncated", &WorkspaceChangesRequest::truncated));
};

}  // namespace drav
