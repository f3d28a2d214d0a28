/*
 * Holds two kinds of record: the Dto structs carry a kJson table and cross the socket, while
 * HandoffTarget, HandoffResolution and HandoffWork have none and serve as plain values inside the
 * program. A probe reply is built by one of four static makers, each filling only the members of
 * its shape, so a reader tells the shapes apart by which member is set. A found start brings along
 * a completeness verdict and a list of missing commits, the same pair that HandoffWork holds.
 */
#pragma once

// Hand-off probes and outcomes, the start block of a hand-off launch, and
// the resume-in-place probe. Enumerations travel as their member names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/handoff_records.h"
#include "core/contracts/startup_candidate_records.h"
#include "core/json/json.h"

namespace drav {

enum class HandoffCompleteness { kComplete = 0, kPartlyMissing = 1, kUnconfirmed = 2 };
// The parameter is unnamed because only its type matters, to pick this overload. The strings are
// the wire format: renaming an enumerator leaves messages unchanged, while editing a string
// changes them. A new enumerator needs its own entry here.
constexpr auto JsonEnum(HandoffCompleteness) {
  return json::Enum("HandoffCompleteness", json::EnumName(HandoffCompleteness::kComplete, "Complete"),
                    json::EnumName(HandoffCompleteness::kPartlyMissing, "PartlyMissing"),
                    json::EnumName(HandoffCompleteness::kUnconfirmed, "Unconfirmed"));
}

// What a successor should continue.
struct HandoffTarget {
  std::optional<std::string> branch;
  std::optional<int32_t> pull_request_number;
  bool head_is_fork = false;

  bool operator==(const HandoffTarget&) const = default;
};

// Exactly one of the two: a start, or why origin supplied none.
struct HandoffResolution {
  // The type does not enforce the rule above: a default-constructed value has neither member, so
  // whoever fills it must set one and leave the other empty.
  std::optional<HandoffStart> start;
  std::optional<std::string> fetch_error;

  bool operator==(const HandoffResolution&) const = default;
};

// The verdict of the check of the source session's commits.
struct HandoffWork {
  // Starts as kComplete, so a check that finds commits missing or cannot confirm them must set
  // this explicitly.
  HandoffCompleteness completeness = HandoffCompleteness::kComplete;
  std::vector<std::string> missing_commits;  // in the order they were checked

  bool operator==(const HandoffWork&) const = default;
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
  // A null list and an empty list are distinct values here, but the elements are plain strings, so
  // a single commit cannot be null.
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
  // Optional so that the three shapes without a start carry null; a plain enum would start at its
  // zero value and read as Complete.
  std::optional<HandoffCompleteness> completeness;
  std::optional<std::vector<std::string>> missing_commits;
  bool needs_origin = false;

  bool operator==(const HandoffProbeReplyDto&) const = default;
  // No member is marked OmitWhenNull, so each reply carries all six names. A refusal, for example,
  // has its code in refusal, null in the next four and false in needs_origin.
  static constexpr auto kJson = json::Record(
      "HandoffProbeReplyDto", json::Member("refusal", &HandoffProbeReplyDto::refusal),
      json::Member("fetch_error", &HandoffProbeReplyDto::fetch_error),
      json::Member("start", &HandoffProbeReplyDto::start),
      json::Member("completeness", &HandoffProbeReplyDto::completeness),
      json::Member("missing_commits", &HandoffProbeReplyDto::missing_commits),
      json::Member("needs_origin", &HandoffProbeReplyDto::needs_origin));

  // Members not named in the braces keep their defaults, which is what keeps the shapes apart.
  static HandoffProbeReplyDto Refused(std::string code) { return {.refusal = std::move(code)}; }
  // The text passes through RemoveUrlUserInfo.
  static HandoffProbeReplyDto OriginUnreadable(std::string_view text);
  static HandoffProbeReplyDto OriginNeeded() { return {.needs_origin = true}; }
  // An empty commit list is still stored as a present value, so it is written as [] and not as
  // null. The designated initializers must follow the declaration order of the members, so
  // reordering start, completeness and missing_commits means reordering them here too.
  static HandoffProbeReplyDto StartFound(HandoffLaunchStart start, HandoffCompleteness completeness,
                                         std::vector<std::string> missing_commits) {
    return {.start = std::move(start), .completeness = completeness, .missing_commits = std::move(missing_commits)};
  }
};

struct HandoffOutcomeReplyDto {
  // When there is no outcome to report, the reply is still an object, with outcome written as
  // null.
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
