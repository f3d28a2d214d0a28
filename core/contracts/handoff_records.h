#pragma once

// The hand-off and resume-in-place blocks of a server launch command, and the
// start of a hand-off as it travels (also in the control socket's hand-off
// probe reply). Every member is written, nulls included; the hub reads names
// without regard to case, the contract exactly.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

enum class HandoffSource { kBranch = 0, kForkPullRequest = 1, kDefaultBranch = 2 };
constexpr auto JsonEnum(HandoffSource) {
  return json::Enum("HandoffSource", json::EnumName(HandoffSource::kBranch, "Branch"),
                    json::EnumName(HandoffSource::kForkPullRequest, "ForkPullRequest"),
                    json::EnumName(HandoffSource::kDefaultBranch, "DefaultBranch"));
}

enum class HandoffCheckout { kCreateBranch = 0, kCheckoutBranch = 1, kFastForwardBranch = 2, kDetached = 3 };
constexpr auto JsonEnum(HandoffCheckout) {
  return json::Enum("HandoffCheckout", json::EnumName(HandoffCheckout::kCreateBranch, "CreateBranch"),
                    json::EnumName(HandoffCheckout::kCheckoutBranch, "CheckoutBranch"),
                    json::EnumName(HandoffCheckout::kFastForwardBranch, "FastForwardBranch"),
                    json::EnumName(HandoffCheckout::kDetached, "Detached"));
}

enum class HandoffDetachReason {
  kNone = 0,
  kCheckedOutElsewhere = 1,
  kLocalBranchDiverged = 2,
  kForkHead = 3,
  kBranchAbsent = 4,
};
constexpr auto JsonEnum(HandoffDetachReason) {
  return json::Enum("HandoffDetachReason", json::EnumName(HandoffDetachReason::kNone, "None"),
                    json::EnumName(HandoffDetachReason::kCheckedOutElsewhere, "CheckedOutElsewhere"),
                    json::EnumName(HandoffDetachReason::kLocalBranchDiverged, "LocalBranchDiverged"),
                    json::EnumName(HandoffDetachReason::kForkHead, "ForkHead"),
                    json::EnumName(HandoffDetachReason::kBranchAbsent, "BranchAbsent"));
}

// A resolved hand-off start: the commit a successor starts at and how its
// worktree holds it.
struct HandoffStart {
  HandoffSource source = HandoffSource::kBranch;
  HandoffCheckout checkout = HandoffCheckout::kCreateBranch;
  std::string sha;
  std::optional<std::string> branch;
  HandoffDetachReason detach_reason = HandoffDetachReason::kNone;
  // Where the local branch of that name pointed when the start was decided.
  std::optional<std::string> local_branch_sha;

  bool operator==(const HandoffStart&) const = default;
};

// Where a hand-off successor starts, as it travels: the three enumerations
// are member names, checked only by ToStart, so that a start this daemon
// does not know is refused rather than guessed at.
struct HandoffLaunchStart {
  std::string source_session_id;  // empty in a probe reply
  std::string start_sha;
  std::string checkout;  // a HandoffCheckout member name
  std::optional<std::string> branch;
  std::optional<std::string> local_branch_sha;
  std::string source;         // a HandoffSource member name
  std::string detach_reason;  // a HandoffDetachReason member name
  std::optional<int32_t> pull_request_number;
  bool head_is_fork = false;
  std::optional<std::string> head_owner;
  std::optional<std::string> head_repo;

  bool operator==(const HandoffLaunchStart&) const = default;
  static constexpr auto kJson = json::Record(
      "HandoffLaunchStart", json::Member("source_session_id", &HandoffLaunchStart::source_session_id),
      json::Member("start_sha", &HandoffLaunchStart::start_sha),
      json::Member("checkout", &HandoffLaunchStart::checkout), json::Member("branch", &HandoffLaunchStart::branch),
      json::Member("local_branch_sha", &HandoffLaunchStart::local_branch_sha),
      json::Member("source", &HandoffLaunchStart::source),
      json::Member("detach_reason", &HandoffLaunchStart::detach_reason),
      json::Member("pull_request_number", &HandoffLaunchStart::pull_request_number),
      json::Member("head_is_fork", &HandoffLaunchStart::head_is_fork),
      json::Member("head_owner", &HandoffLaunchStart::head_owner),
      json::Member("head_repo", &HandoffLaunchStart::head_repo));

  // The start in the probe reply's shape: member names, no source session.
  static HandoffLaunchStart From(const HandoffStart& start);

  // The start when each name is a member name (exact case) or a defined
  // member's decimal value, and the commits are full lower-case commit ids
  // (40 or 64 of 0-9a-f); none otherwise. Both commits become arguments of
  // git commands, so nothing else passes.
  std::optional<HandoffStart> ToStart() const;
};

// What the server recorded about the session being handed off; carried,
// stored in the successor's resume entry and shown to it, never computed.
struct HandoffSourceContext {
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::string> owner_display;
  std::optional<std::string> repo_owner;
  std::optional<std::string> repo_name;
  std::optional<std::string> branch;
  std::optional<int32_t> pull_request_number;
  std::optional<std::string> pull_request_title;
  std::optional<std::string> first_prompt;
  std::optional<std::string> last_prompt;

  bool operator==(const HandoffSourceContext&) const = default;
  static constexpr auto kJson = json::Record(
      "HandoffSourceContext", json::Member("session_id", &HandoffSourceContext::session_id),
      json::Member("title", &HandoffSourceContext::title),
      json::Member("owner_display", &HandoffSourceContext::owner_display),
      json::Member("repo_owner", &HandoffSourceContext::repo_owner),
      json::Member("repo_name", &HandoffSourceContext::repo_name),
      json::Member("branch", &HandoffSourceContext::branch),
      json::Member("pull_request_number", &HandoffSourceContext::pull_request_number),
      json::Member("pull_request_title", &HandoffSourceContext::pull_request_title),
      json::Member("first_prompt", &HandoffSourceContext::first_prompt),
      json::Member("last_prompt", &HandoffSourceContext::last_prompt));
};

// The `handoff` member of a launch command.
struct HandoffLaunch {
  HandoffLaunchStart start;
  HandoffSourceContext source;
  std::optional<std::vector<std::string>> session_commits;

  bool operator==(const HandoffLaunch&) const = default;
  static constexpr auto kJson =
      json::Record("HandoffLaunch", json::Member("start", &HandoffLaunch::start),
                   json::Member("source", &HandoffLaunch::source),
                   json::Member("session_commits", &HandoffLaunch::session_commits));
};

// The resume-in-place block of a server launch command (not kept in the
// ledger).
struct ResumeInPlaceLaunch {
  std::string source_session_id;
  std::string directory;
  std::string reservation_token;
  std::optional<std::string> account_id;
  std::string config_dir;

  bool operator==(const ResumeInPlaceLaunch&) const = default;
  static constexpr auto kJson = json::Record(
      "ResumeInPlaceLaunch", json::Member("source_session_id", &ResumeInPlaceLaunch::source_session_id),
      json::Member("directory", &ResumeInPlaceLaunch::directory),
      json::Member("reservation_token", &ResumeInPlaceLaunch::reservation_token),
      json::Member("account_id", &ResumeInPlaceLaunch::account_id),
      json::Member("config_dir", &ResumeInPlaceLaunch::config_dir));
};

}  // namespace drav
