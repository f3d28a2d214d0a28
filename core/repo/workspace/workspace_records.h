#pragma once

// The records of workspace change tracking: the change requests that the
// workspace spool holds and uploads to "/hooks/workspace-changes". Member
// names are lower camel case, nulls are written, output is compact.

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

// One changed path of a change request.
struct WorkspaceChange {
  std::optional<std::string> path;
  // "create", "edit" or "delete".
  std::optional<std::string> change_type;

  bool operator==(const WorkspaceChange&) const = default;
  static constexpr auto kJson = json::Record("WorkspaceChange", json::Member("path", &WorkspaceChange::path),
                                             json::Member("changeType", &WorkspaceChange::change_type));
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
