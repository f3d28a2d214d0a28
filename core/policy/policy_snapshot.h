#pragma once

// The approval-policy documents that apply to one agent, fixed when they are
// read and then shared read-only: the repository's .drav/approvals.yaml
// first, then the user's approvals.yaml in the configuration root. A file
// that cannot be used is left out and described in the degradations; it
// never stops an agent.
//
// A repository's file belongs to whoever controls the branch, so it only
// tightens: its allow rules count only when the user's own file lists the
// repository under repo_allow.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/config/config_root.h"
#include "core/policy/policy_document.h"

namespace drav {

struct PolicyScopeDocument {
  PolicyScope scope = PolicyScope::kUser;
  // As built, not normalised.
  std::string source_path;
  // The full text as read.
  std::string content;
  PolicyDocument document;
  bool operator==(const PolicyScopeDocument&) const = default;
};

struct PolicySnapshot {
  // 64 lower-case hexadecimal characters (PolicySnapshotBuilder::ComputeId).
  std::string id;
  // In load order.
  std::vector<PolicyScopeDocument> documents;
  // A policy file was found but not usable.
  bool degraded = false;
  std::vector<std::string> degradations;
  // The user's repo_allow names the repository: its document's allow rules
  // apply. Never part of the id.
  bool repo_allow_opted_in = false;

  // No documents and not degraded: a degraded snapshot is a policy that
  // exists even when no document survived.
  bool IsEmpty() const { return documents.empty() && !degraded; }
  // Some document's judge mode is "unmatched".
  bool JudgeEnabled() const;
  // The allow rules of repository documents that do not apply.
  size_t IgnoredRepoAllowRules() const;
  // Whether the allow rules of `document` apply.
  bool AllowsApply(const PolicyScopeDocument& document) const {
    return document.scope != PolicyScope::kRepo || repo_allow_opted_in;
  }

  bool operator==(const PolicySnapshot&) const = default;
};

struct PolicySnapshotBuilder {
  static constexpr size_t kMaxFileBytes = size_t{1} << 20;
  static constexpr std::string_view kEngineVersion = "1";

  // From `repository_root`/.drav/approvals.yaml (when a root is given; no
  // parent directory is searched) and the configuration root's
  // approvals.yaml. Bad or unreadable files become degradations.
  static PolicySnapshot Build(const std::optional<std::string>& repository_root, const ConfigRoot& config);

  // SHA-256 over frames (a big-endian u32 byte length, then the bytes) of
  // the engine version and, per document, its scope's member name and its
  // content.
  static std::string ComputeId(const std::vector<PolicyScopeDocument>& documents);
};

// Builds the snapshot that applies to an agent's working directory.
class IPolicySnapshotProvider {
 public:
  virtual ~IPolicySnapshotProvider() = default;
  virtual Result<std::shared_ptr<const PolicySnapshot>> BuildFor(const std::string& directory) const = 0;
};

class PolicySnapshotProvider final : public IPolicySnapshotProvider {
 public:
  explicit PolicySnapshotProvider(ConfigRoot config) : config_(std::move(config)) {}
  Result<std::shared_ptr<const PolicySnapshot>> BuildFor(const std::string& directory) const override;

 private:
  ConfigRoot config_;
};

}  // namespace drav
