/*
 * Finds a session's snapshot file by its sanitised id, reads it as JSON and rebuilds the snapshot
 * from the stored texts. The parsed rules are not stored, so each document goes through the binder
 * again, and the first failure gives up the whole load rather than return part of a policy.
 */
#include "core/policy/policy_snapshot_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "core/base/sha256_hex.h"
#include "core/base/utf8.h"
#include "core/fs/file_util.h"
#include "core/policy/policy_state_records.h"

namespace drav {

std::string PolicySnapshotStore::Sanitize(std::string_view session_id) {
  const auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  // An id with a slash or dot, such as "a/b", is hashed, so the result is one plain file name and
  // cannot leave the sessions directory.
  if (!session_id.empty() && session_id.size() <= 64 && std::all_of(session_id.begin(), session_id.end(), safe)) {
    return std::string(session_id);
  }
  return Sha256Hex(session_id).substr(0, 32);
}

std::string PolicySnapshotStore::PathFor(std::string_view session_id) const {
  return config_.Path({"policy", "sessions", Sanitize(session_id) + ".json"});
}

PolicySnapshotStore::Load PolicySnapshotStore::TryLoadCore(std::string_view session_id) const {
  const std::string path = PathFor(session_id);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  const Load corrupt{LoadOutcome::kCorrupt, nullptr};
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return corrupt;
  Result<std::optional<PolicySnapshotFileV1>> file =
      json::Read<std::optional<PolicySnapshotFileV1>>(json::ToValidUtf8(*text), json::ContextOptions());
  // The optional is empty when the file's JSON is a bare null, which counts as corrupt too.
  if (!file || !*file) return corrupt;
  auto snapshot = std::make_shared<PolicySnapshot>();
  // The id is copied, not computed again from the documents.
  snapshot->id = (*file)->id;
  snapshot->degraded = (*file)->degraded;
  snapshot->degradations = std::move((*file)->degradations);
  for (PolicySnapshotFileDocV1& stored : (*file)->documents) {
    const std::optional<PolicyScope> scope = ParsePolicyScope(stored.scope);
    if (!scope) return corrupt;
    Result<PolicyDocument> document = PolicyDocumentBinder::Bind(stored.content, *scope);
    if (!document) return corrupt;
    // The content is moved only now, after Bind has read it.
    snapshot->documents.push_back(
        PolicyScopeDocument{*scope, std::move(stored.source_path), std::move(stored.content), std::move(*document)});
  }
  return Load{LoadOutcome::kLoaded, std::move(snapshot)};
}

}  // namespace drav
