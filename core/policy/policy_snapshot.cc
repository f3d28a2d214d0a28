/*
 * Reads up to two approval files into one snapshot, the repository's before the user's. Each file
 * ends as a bound document, as one degradation line, or as nothing when it is absent, so a bad
 * file does not hide the other. The id is then hashed over the documents that loaded, and the user
 * document's repo_allow patterns decide whether the repository's allow rules count. The provider
 * wraps this step and turns a thrown exception into an error result.
 */
#include "core/policy/policy_snapshot.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "core/base/sha256_hex.h"
#include "core/base/utf8.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/policy/repo_path_pattern.h"

namespace drav {
namespace {

std::string PolicyFileLabel(PolicyScope scope, const std::string& path) {
  return std::string(PolicyDocumentBinder::ScopeName(scope)) + " policy at " + path;
}

void TryLoadPolicyFile(const std::string& path, PolicyScope scope, std::vector<PolicyScopeDocument>& documents,
             std::vector<std::string>& degradations) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because building the message below may overwrite errno.
    const int err = errno;
    // A missing policy file is normal.
    if (err == ENOENT || err == ENOTDIR) return;
    degradations.push_back(PolicyFileLabel(scope, path) + " unreadable: " + Error::FromErrno(err, "Cannot examine", path).message);
    return;
  }
  // A directory of this name counts as no policy: it adds neither a document nor a degradation.
  if (S_ISDIR(st.st_mode)) return;
  // The limit itself is allowed: 1,048,576 bytes pass, 1,048,577 do not.
  if (static_cast<uint64_t>(st.st_size) > PolicySnapshotBuilder::kMaxFileBytes) {
    degradations.push_back(PolicyFileLabel(scope, path) + " ignored: file exceeds 1 MB");
    return;
  }
  // The cap holds for the read too: a file that grows after the size check
  // is still refused.
  Result<std::string> text = SharedFileText::ReadAllTextShared(path, PolicySnapshotBuilder::kMaxFileBytes);
  if (!text) {
    if (text.error().Is(ErrorReason::kTooLarge)) {
      degradations.push_back(PolicyFileLabel(scope, path) + " ignored: file exceeds 1 MB");
    } else {
      degradations.push_back(PolicyFileLabel(scope, path) + " unreadable: " + text.error().message);
    }
    return;
  }
  // Invalid bytes are repaired before binding, so the text that is bound, stored and hashed into
  // the id is the same.
  std::string content = json::IsValidUtf8(*text) ? std::move(*text) : json::ToValidUtf8(*text);
  Result<PolicyDocument> document = PolicyDocumentBinder::Bind(content, scope);
  if (!document) {
    degradations.push_back(PolicyFileLabel(scope, path) + " ignored: " + document.error().message);
    return;
  }
  documents.push_back(PolicyScopeDocument{scope, path, std::move(content), std::move(*document)});
}

// The length in front keeps field boundaries in the hash: "ab" then "c" gives other bytes than "a"
// then "bc". A length of 258 is written as the bytes 0, 0, 1, 2.
void AppendIdFrame(std::string& buffer, std::string_view bytes) {
  const auto length = static_cast<uint32_t>(bytes.size());
  buffer.push_back(static_cast<char>(length >> 24));
  buffer.push_back(static_cast<char>(length >> 16));
  buffer.push_back(static_cast<char>(length >> 8));
  buffer.push_back(static_cast<char>(length));
  buffer.append(bytes);
}

}  // namespace

bool PolicySnapshot::JudgeEnabled() const {
  for (const PolicyScopeDocument& document : documents) {
    // One document is enough, whatever its scope; a document without a judge section does not
    // count.
    if (document.document.judge && document.document.judge->mode == "unmatched") return true;
  }
  return false;
}

size_t PolicySnapshot::IgnoredRepoAllowRules() const {
  size_t ignored = 0;
  for (const PolicyScopeDocument& document : documents) {
    if (AllowsApply(document)) continue;
    for (const PolicyRule& rule : document.document.rules) {
      if (rule.outcome == RuleOutcome::kAllow) ++ignored;
    }
  }
  return ignored;
}

PolicySnapshot PolicySnapshotBuilder::Build(const std::optional<std::string>& repository_root,
                                            const ConfigRoot& config) {
  PolicySnapshot snapshot;
  if (repository_root) {
    TryLoadPolicyFile(JoinPath(JoinPath(*repository_root, ".drav"), "approvals.yaml"), PolicyScope::kRepo, snapshot.documents,
            snapshot.degradations);
  }
  TryLoadPolicyFile(config.Path("approvals.yaml"), PolicyScope::kUser, snapshot.documents, snapshot.degradations);
  // Must follow both loads, since the order and content of the documents enter the hash. With no
  // documents it covers the engine version alone.
  snapshot.id = ComputeId(snapshot.documents);
  snapshot.degraded = !snapshot.degradations.empty();
  if (repository_root) {
    for (const PolicyScopeDocument& document : snapshot.documents) {
      // Only the user's list is read: a repository file that names itself under repo_allow gains
      // nothing.
      if (document.scope != PolicyScope::kUser) continue;
      for (const std::string& pattern : document.document.repo_allow) {
        if (RepoPathPattern::Matches(pattern, *repository_root)) snapshot.repo_allow_opted_in = true;
      }
    }
  }
  return snapshot;
}

std::string PolicySnapshotBuilder::ComputeId(const std::vector<PolicyScopeDocument>& documents) {
  std::string buffer;
  AppendIdFrame(buffer, kEngineVersion);
  for (const PolicyScopeDocument& document : documents) {
    AppendIdFrame(buffer, PolicyScopeMemberName(document.scope).value_or(""));
    AppendIdFrame(buffer, document.content);
  }
  return Sha256Hex(buffer);
}

Result<std::shared_ptr<const PolicySnapshot>> PolicySnapshotProvider::BuildFor(const std::string& directory) const {
  try {
    // The directory itself serves as the repository root. Unusable files arrive as degradations
    // inside a successful result.
    return std::make_shared<const PolicySnapshot>(PolicySnapshotBuilder::Build(directory, config_));
  } catch (const std::exception& failure) {
    return Error::Make("policy_snapshot_failed", failure.what());
  }
}

}  // namespace drav
