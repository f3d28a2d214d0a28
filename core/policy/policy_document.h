#pragma once

// One approvals.yaml document bound to its typed form (schema version 1).
// A document that does not bind is never partly used.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace drav {

// In evaluation order, most general first.
enum class PolicyScope : int32_t { kOrg = 0, kTeam = 1, kProject = 2, kRepo = 3, kUser = 4 };
inline constexpr PolicyScope kPolicyScopes[] = {PolicyScope::kOrg, PolicyScope::kTeam, PolicyScope::kProject,
                                                PolicyScope::kRepo, PolicyScope::kUser};

enum class RuleOutcome : int32_t { kAllow = 0, kAsk = 1, kDeny = 2 };

enum class ActionKind : int32_t { kShell = 0, kFileEdit = 1, kFileRead = 2, kNetwork = 3, kMcpTool = 4, kOther = 5 };

// Fields a document does not give are empty lists (no constraint), false and
// absent. Texts stay as written.
struct RuleMatcher {
  ActionKind kind = ActionKind::kShell;
  std::vector<std::string> command;
  bool exact = false;
  std::vector<std::string> path;
  std::vector<std::string> host;
  std::optional<int32_t> port;
  std::vector<std::string> server;
  std::vector<std::string> tool;
  bool operator==(const RuleMatcher&) const = default;
};

struct PolicyRule {
  RuleMatcher match;
  RuleOutcome outcome = RuleOutcome::kAllow;
  std::optional<std::string> reason;
  bool operator==(const PolicyRule&) const = default;
};

struct JudgeConfig {
  // "off" or "unmatched".
  std::string mode;
  std::optional<std::string> prompt;
  bool operator==(const JudgeConfig&) const = default;
};

struct PolicyDocument {
  int32_t version = 1;
  // In document order; a rule's position is its rule index.
  std::vector<PolicyRule> rules;
  std::optional<JudgeConfig> judge;
  // The user document's "repo_allow": the repositories whose own documents
  // may allow (RepoPathPattern texts). Only a user document has them.
  std::vector<std::string> repo_allow;
  bool operator==(const PolicyDocument&) const = default;
};

struct PolicyDocumentBinder {
  static constexpr size_t kMaxRules = 500;
  static constexpr size_t kMaxPatterns = 32;

  // The document, or an "invalid" error whose message says what is wrong
  // (a YAML error keeps its "line N: " prefix). The scope decides whether
  // the server-scope keys (caps, enforcement) and the user-scope key
  // repo_allow are accepted.
  static Result<PolicyDocument> Bind(std::string_view text, PolicyScope scope);

  // "org", "team", "project", "repo", "user".
  static std::string_view ScopeName(PolicyScope scope);
};

// "Org", "Team", "Project", "Repo", "User"; none for another value.
std::optional<std::string_view> PolicyScopeMemberName(PolicyScope scope);
// The scope of a member name (case-sensitive) or of its decimal value.
std::optional<PolicyScope> ParsePolicyScope(std::string_view text);

}  // namespace drav
