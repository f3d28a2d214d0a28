#pragma once

// Hand-off probes and outcomes, the start block of a hand-off launch, and
// the resume-in-place probe. Enumerations travel as their member names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/startup_candidate_records.h"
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

enum class HandoffCompleteness { kComplete = 0, kPartlyMissing = 1, kUnconfirmed = 2 };
constexpr auto JsonEnum(HandoffCompleteness) {
  return json::Enum("HandoffCompleteness", json::EnumName(HandoffCompleteness::kComplete, "Complete"),
                    json::EnumName(HandoffCompleteness::kPartlyMissing, "PartlyMissing"),
                    json::EnumName(HandoffCompleteness::kUnconfirmed, "Unconfirmed"));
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

// What a successor should continue.
struct HandoffTarget {
  std::optional<std::string> branch;
  std::optional<int32_t> pull_request_number;
  bool head_is_fork = false;

  bool operator==(const HandoffTarget&) const = default;
};

// Exactly one of the two: a start, or why origin supplied none.
struct HandoffResolution {
  std::optional<HandoffStart> start;
  std::optional<std::string> fetch_error;

  bool operator==(const HandoffResolution&) const = default;
};

// The verdict of the check of the source session's commits.
struct HandoffWork {
  HandoffCompleteness completeness = HandoffCompleteness::kComplete;
  std::vector<std::string> missing_commits;  // in the order they were checked

  bool operator==(const HandoffWork&) const = default;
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
  std::optional<std::string> session_id;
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
  std::optional<HandoffLaunchStart> start;
  std::optional<HandoffSourceContext> source;
  std::optional<std::vector<std::string>> session_commits;

  bool operator==(const HandoffLaunch&) const = default;
  static constexpr auto kJson =
      json::Record("HandoffLaunch", json::Member("start", &HandoffLaunch::start),
                   json::Member("source", &HandoffLaunch::source),
                   json::Member("session_commits", &HandoffLaunch::session_commits));
};

struct HandoffProbeRequestDto {
  std::optional<std::string> repo_path;
  std::optional<std::string> repo_owner;
  std::optional<std::string> repo_name;
  std::optional<std::string> branch;
  std::optional<int32_t> pull_request_number;
  bool head_is_fork = false;
  std::optional<std::string> head_owner;
  std::optional<std::string> head_repo;
  std::optional<std::vector<std::string>> session_commits;
  bool local_only = false;

  bool operator==(const HandoffProbeRequestDto&) const = default;
  static constexpr auto kJson = json::Record(
      "HandoffProbeRequestDto", json::Member("repo_path", &HandoffProbeRequestDto::repo_path),
      json::Member("repo_owner", &HandoffProbeRequestDto::repo_owner),
      json::Member("repo_name", &HandoffProbeRequestDto::repo_name),
      json::Member("branch", &HandoffProbeRequestDto::branch),
      json::Member("pull_request_number", &HandoffProbeRequestDto::pull_request_number),
      json::Member("head_is_fork", &HandoffProbeRequestDto::head_is_fork),
      json::Member("head_owner", &HandoffProbeRequestDto::head_owner),
      json::Member("head_repo", &HandoffProbeRequestDto::head_repo),
      json::Member("session_commits", &HandoffProbeRequestDto::session_commits),
      json::Member("local_only", &HandoffProbeRequestDto::local_only));
};

// One of four shapes: refused, origin unreadable, origin needed, start found.
struct HandoffProbeReplyDto {
  std::optional<std::string> refusal;
  std::optional<std::string> fetch_error;
  std::optional<HandoffLaunchStart> start;
  std::optional<HandoffCompleteness> completeness;
  std::optional<std::vector<std::string>> missing_commits;
  bool needs_origin = false;

  bool operator==(const HandoffProbeReplyDto&) const = default;
  static constexpr auto kJson = json::Record(
      "HandoffProbeReplyDto", json::Member("refusal", &HandoffProbeReplyDto::refusal),
      json::Member("fetch_error", &HandoffProbeReplyDto::fetch_error),
      json::Member("start", &HandoffProbeReplyDto::start),
      json::Member("completeness", &HandoffProbeReplyDto::completeness),
      json::Member("missing_commits", &HandoffProbeReplyDto::missing_commits),
      json::Member("needs_origin", &HandoffProbeReplyDto::needs_origin));

  static HandoffProbeReplyDto Refused(std::string code) { return {.refusal = std::move(code)}; }
  // The text passes through RemoveUrlUserInfo.
  static HandoffProbeReplyDto OriginUnreadable(std::string_view text);
  static HandoffProbeReplyDto OriginNeeded() { return {.needs_origin = true}; }
  static HandoffProbeReplyDto StartFound(HandoffLaunchStart start, HandoffCompleteness completeness,
                                         std::vector<std::string> missing_commits) {
    return {.start = std::move(start), .completeness = completeness, .missing_commits = std::move(missing_commits)};
  }
};

struct HandoffOutcomeReplyDto {
  std::optional<HandoffOutcomeDto> outcome;

  bool operator==(const HandoffOutcomeReplyDto&) const = default;
  static constexpr auto kJson =
      json::Record("HandoffOutcomeReplyDto", json::Member("outcome", &HandoffOutcomeReplyDto::outcome));
};

struct ResumeProbeRequestDto {
  std::optional<std::string> session_id;
  std::optional<std::string> vendor;
  std::optional<std::string> directory;
  std::optional<std::string> account_id;
  std::optional<std::string> config_dir;

  bool operator==(const ResumeProbeRequestDto&) const = default;
  static constexpr auto kJson = json::Record(
      "ResumeProbeRequestDto", json::Member("session_id", &ResumeProbeRequestDto::session_id),
      json::Member("vendor", &ResumeProbeRequestDto::vendor),
      json::Member("directory", &ResumeProbeRequestDto::directory),
      json::Member("account_id", &ResumeProbeRequestDto::account_id),
      json::Member("config_dir", &ResumeProbeRequestDto::config_dir));
};

struct ResumeProbeReplyDto {
  std::optional<std::string> refusal;  // null: can be resumed in place here

  bool operator==(const ResumeProbeReplyDto&) const = default;
  static constexpr auto kJson =
      json::Record("ResumeProbeReplyDto", json::Member("refusal", &ResumeProbeReplyDto::refusal));
};

// Removes the user information of every URL in a text ("://user:pw@host"
// becomes "://host"), so that credentials in a remote URL never reach a
// local client.
std::string RemoveUrlUserInfo(std::string_view text);

}  // namespace drav
