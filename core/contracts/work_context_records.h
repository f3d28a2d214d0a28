/*
 * Defines plain value records, each pairing its fields with their JSON names in a kJson table that
 * the codec reads and writes by. Small records come first and are nested by value in the larger
 * ones: SessionSummaryDto holds statistics, repositories and pull requests, WorkItemDto holds its
 * key, state, links, parts and contributors, and WorkItemTopologyDto holds short references to
 * other items. A field left out of the JSON keeps its C++ initializer, so those initializers are
 * part of the wire contract. The records check no relation between fields; code that fills them
 * keeps related values in step.
 */
#pragma once

// Work items and session summaries as the server keeps them: the summary of
// one recorded session (title, vendor, model, repositories, pull requests,
// token statistics), the work items with their keys, links, parts and
// contributors, and the error body of a refused work-context request.
// Every member is written (null as null); a required member missing on read
// fails the read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

// One row of token counts for one model. It is defined before SessionStatsDto because that
// record's default initializer builds a vector of it, which needs the complete type.
struct SessionModelTokensDto {
  // Null means the row names no model, and it compares unequal to an empty string.
  std::optional<std::string> model;
  // The four counts are 64-bit, as a total may pass the 2,147,483,647 an int32_t can hold. A count
  // missing from the JSON reads as 0, the same as a reported 0.
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;

  // Compares field by field, so a new field joins the comparison without further work, whereas it
  // reaches the JSON only once it is also listed in kJson.
  bool operator==(const SessionModelTokensDto&) const = default;
  static constexpr auto kJson = json::Record(
      "SessionModelTokensDto", json::Member("model", &SessionModelTokensDto::model),
      json::Member("input_tokens", &SessionModelTokensDto::input_tokens),
      json::Member("output_tokens", &SessionModelTokensDto::output_tokens),
      json::Member("cache_read_tokens", &SessionModelTokensDto::cache_read_tokens),
      json::Member("cache_write_tokens", &SessionModelTokensDto::cache_write_tokens));
};

// No member is required, so an empty JSON object reads as zero peak tokens, an empty usage list
// and null for the other figures.
struct SessionStatsDto {
  // Absent: empty; null: null.
  std::optional<std::vector<SessionModelTokensDto>> token_usage_by_model = std::vector<SessionModelTokensDto>{};
  // Unlike the nullable figures below, this one has no unknown state: a missing value reads as 0.
  int64_t peak_context_tokens = 0;
  std::optional<int64_t> peak_context_window;
  // Carried as given, not computed from the tokens and window beside it, so code that changes one
  // of those must set the percentage as well.
  std::optional<double> context_usage_percent;
  std::optional<int64_t> context_window;
  std::optional<int64_t> current_context_tokens;
  std::optional<int64_t> current_context_window;
  std::optional<double> current_context_percent;
  // False also when the member is missing; the current_context fields above can be null whichever
  // value this has.
  bool awaiting_context_reading = false;
  // Null keeps an unknown cost apart from a cost of 0. Equality on doubles is exact: a sum of 0.1
  // and 0.2 does not equal 0.3.
  std::optional<double> estimated_cost_usd;

  bool operator==(const SessionStatsDto&) const = default;
  static constexpr auto kJson = json::Record(
      "SessionStatsDto", json::Member("token_usage_by_model", &SessionStatsDto::token_usage_by_model),
      json::Member("peak_context_tokens", &SessionStatsDto::peak_context_tokens),
      json::Member("peak_context_window", &SessionStatsDto::peak_context_window),
      json::Member("context_usage_percent", &SessionStatsDto::context_usage_percent),
      json::Member("context_window", &SessionStatsDto::context_window),
      json::Member("current_context_tokens", &SessionStatsDto::current_context_tokens),
      json::Member("current_context_window", &SessionStatsDto::current_context_window),
      json::Member("current_context_percent", &SessionStatsDto::current_context_percent),
      json::Member("awaiting_context_reading", &SessionStatsDto::awaiting_context_reading),
      json::Member("estimated_cost_usd", &SessionStatsDto::estimated_cost_usd));
};

// The hash, owner and name must all be present on read; a missing branch becomes null.
struct SessionRepositoryDto {
  std::string repo_hash;
  std::string owner;
  std::string repo_name;
  std::optional<std::string> branch;
  // Nothing here limits a session to one primary repository, so a reader of the list must allow
  // for none or several.
  bool is_primary = false;

  bool operator==(const SessionRepositoryDto&) const = default;
  static constexpr auto kJson = json::Record(
      "SessionRepositoryDto", json::Member("repo_hash", &SessionRepositoryDto::repo_hash).Required(),
      json::Member("owner", &SessionRepositoryDto::owner).Required(),
      json::Member("repo_name", &SessionRepositoryDto::repo_name).Required(),
      json::Member("branch", &SessionRepositoryDto::branch),
      json::Member("is_primary", &SessionRepositoryDto::is_primary));
};

// Names its repository by the same three required strings as SessionRepositoryDto, so a pull
// request can be matched to a repository without being nested in it.
struct SessionPullRequestDto {
  std::string repo_hash;
  std::string owner;
  std::string repo_name;
  // Not required, so a missing number reads as 0; SessionSummaryDto::pr_number uses null for that
  // case instead.
  int32_t number = 0;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> head_ref;

  bool operator==(const SessionPullRequestDto&) const = default;
  static constexpr auto kJson = json::Record(
      "SessionPullRequestDto", json::Member("repo_hash", &SessionPullRequestDto::repo_hash).Required(),
      json::Member("owner", &SessionPullRequestDto::owner).Required(),
      json::Member("repo_name", &SessionPullRequestDto::repo_name).Required(),
      json::Member("number", &SessionPullRequestDto::number), json::Member("url", &SessionPullRequestDto::url),
      json::Member("title", &SessionPullRequestDto::title),
      json::Member("head_ref", &SessionPullRequestDto::head_ref));
};

// Only session_id is required, so a summary holding nothing else still reads. The single
// repository and pull request fields stand beside the two lists at the end, and nothing here
// derives one from the other.
struct SessionSummaryDto {
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> repo_owner;
  std::optional<std::string> repo_name;
  std::optional<std::string> repo_branch;
  // Null when the summary names no pull request, so 0 need not serve as a marker.
  std::optional<int32_t> pr_number;
  std::optional<std::string> pr_url;
  std::optional<std::string> pr_title;
  // Null means no statistics at all, which differs from a present record left at its defaults with
  // zero counts and an empty usage list.
  std::optional<SessionStatsDto> stats;
  std::optional<json::DateTimeOffset> started_at;
  std::optional<json::DateTimeOffset> last_event_at;
  // This and the next three settings are plain strings, not enumerations, so a value the program
  // does not know can still be held and written back unchanged.
  std::optional<std::string> visibility;
  std::optional<std::string> default_visibility;
  std::optional<std::string> detail_level;
  std::optional<std::string> agent_visibility;
  // Absent: empty; null: null.
  std::optional<std::vector<SessionRepositoryDto>> repositories = std::vector<SessionRepositoryDto>{};
  // Follows the same rule as repositories. The two cases stay distinct under equality too, since
  // an optional holding an empty vector does not equal an empty optional.
  std::optional<std::vector<SessionPullRequestDto>> pull_requests = std::vector<SessionPullRequestDto>{};

  bool operator==(const SessionSummaryDto&) const = default;
  static constexpr auto kJson = json::Record(
      "SessionSummaryDto", json::Member("session_id", &SessionSummaryDto::session_id).Required(),
      json::Member("title", &SessionSummaryDto::title), json::Member("vendor", &SessionSummaryDto::vendor),
      json::Member("model", &SessionSummaryDto::model), json::Member("repo_owner", &SessionSummaryDto::repo_owner),
      json::Member("repo_name", &SessionSummaryDto::repo_name),
      json::Member("repo_branch", &SessionSummaryDto::repo_branch),
      json::Member("pr_number", &SessionSummaryDto::pr_number), json::Member("pr_url", &SessionSummaryDto::pr_url),
      json::Member("pr_title", &SessionSummaryDto::pr_title), json::Member("stats", &SessionSummaryDto::stats),
      json::Member("started_at", &SessionSummaryDto::started_at),
      json::Member("last_event_at", &SessionSummaryDto::last_event_at),
      json::Member("visibility", &SessionSummaryDto::visibility),
      json::Member("default_visibility", &SessionSummaryDto::default_visibility),
      json::Member("detail_level", &SessionSummaryDto::detail_level),
      json::Member("agent_visibility", &SessionSummaryDto::agent_visibility),
      json::Member("repositories", &SessionSummaryDto::repositories),
      json::Member("pull_requests", &SessionSummaryDto::pull_requests));
};

// All four strings are required, so WorkItemDto::key is either null or a key with every part
// present, though a part may still be an empty string.
struct WorkItemKeyDto {
  std::string short_key;
  std::string provider;
  std::string kind;
  std::string value;

  bool operator==(const WorkItemKeyDto&) const = default;
  static constexpr auto kJson =
      json::Record("WorkItemKeyDto", json::Member("short_key", &WorkItemKeyDto::short_key).Required(),
                   json::Member("provider", &WorkItemKeyDto::provider).Required(),
                   json::Member("kind", &WorkItemKeyDto::kind).Required(),
                   json::Member("value", &WorkItemKeyDto::value).Required());
};

// The kind alone is required; settled_at stays null when no time is given, and no rule here ties
// it to a particular kind.
struct WorkItemStateDto {
  std::string kind;
  std::optional<json::DateTimeOffset> settled_at;

  bool operator==(const WorkItemStateDto&) const = default;
  static constexpr auto kJson =
      json::Record("WorkItemStateDto", json::Member("kind", &WorkItemStateDto::kind).Required(),
                   json::Member("settled_at", &WorkItemStateDto::settled_at));
};

// Repeats the four fields of WorkItemKeyDto but in another order (kind first, short_key last).
// Copy them by name, since positional initialization would put strings in the wrong fields and
// still compile.
struct WorkItemLinkDto {
  std::string kind;
  std::string provider;
  std::string value;
  std::string short_key;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> state;
  std::string link_class;
  // A missing flag reads as false, so a seed link must be marked explicitly.
  bool is_seed = false;

  bool operator==(const WorkItemLinkDto&) const = default;
  static constexpr auto kJson = json::Record(
      "WorkItemLinkDto", json::Member("kind", &WorkItemLinkDto::kind).Required(),
      json::Member("provider", &WorkItemLinkDto::provider).Required(),
      json::Member("value", &WorkItemLinkDto::value).Required(),
      json::Member("short_key", &WorkItemLinkDto::short_key).Required(), json::Member("url", &WorkItemLinkDto::url),
      json::Member("title", &WorkItemLinkDto::title), json::Member("state", &WorkItemLinkDto::state),
      json::Member("link_class", &WorkItemLinkDto::link_class).Required(),
      json::Member("is_seed", &WorkItemLinkDto::is_seed));
};

// A part refers to its work item by id and title instead of nesting a whole WorkItemDto, which
// keeps the record finite.
struct WorkItemPartDto {
  std::string work_item_id;
  std::string title;
  // A missing ordinal reads as 0, so several parts can share one, and sorting by it alone leaves
  // their relative order open.
  int32_t ordinal = 0;
  bool is_settled = false;
  // Independent of is_settled: a part can be settled with a null time, so test the flag, not the
  // time.
  std::optional<json::DateTimeOffset> settled_at;

  bool operator==(const WorkItemPartDto&) const = default;
  static constexpr auto kJson = json::Record(
      "WorkItemPartDto", json::Member("work_item_id", &WorkItemPartDto::work_item_id).Required(),
      json::Member("title", &WorkItemPartDto::title).Required(), json::Member("ordinal", &WorkItemPartDto::ordinal),
      json::Member("is_settled", &WorkItemPartDto::is_settled),
      json::Member("settled_at", &WorkItemPartDto::settled_at));
};

// Only the user id is certain to be present; display code needs a fallback for a null name or
// avatar.
struct WorkItemContributorDto {
  std::string user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::optional<json::DateTimeOffset> last_activity_at;

  bool operator==(const WorkItemContributorDto&) const = default;
  static constexpr auto kJson = json::Record(
      "WorkItemContributorDto", json::Member("user_id", &WorkItemContributorDto::user_id).Required(),
      json::Member("display_name", &WorkItemContributorDto::display_name),
      json::Member("avatar_url", &WorkItemContributorDto::avatar_url),
      json::Member("last_activity_at", &WorkItemContributorDto::last_activity_at));
};

// Only the id and title are required. The nested records are held by value, so copying an item
// copies its links, parts and contributors too.
struct WorkItemDto {
  std::string work_item_id;
  std::string title;
  // Nullable, while title is required, so title is there to fall back on.
  std::optional<std::string> enriched_title;
  std::optional<std::string> overview;
  bool is_overview_mechanical = false;
  std::optional<WorkItemKeyDto> key;
  std::optional<WorkItemStateDto> state;
  // As in the session records, these three lists read as empty when missing and as null when null:
  // without "links" the field holds an empty vector, with "links": null it holds nothing, so check
  // before iterating.
  std::optional<std::vector<WorkItemLinkDto>> links = std::vector<WorkItemLinkDto>{};
  std::optional<std::vector<WorkItemPartDto>> parts = std::vector<WorkItemPartDto>{};
  std::optional<std::vector<WorkItemContributorDto>> contributors = std::vector<WorkItemContributorDto>{};
  // Zero also when the member is missing, so 0 does not prove that the server counted.
  int32_t session_count = 0;

  bool operator==(const WorkItemDto&) const = default;
  static constexpr auto kJson = json::Record(
      "WorkItemDto", json::Member("work_item_id", &WorkItemDto::work_item_id).Required(),
      json::Member("title", &WorkItemDto::title).Required(),
      json::Member("enriched_title", &WorkItemDto::enriched_title), json::Member("overview", &WorkItemDto::overview),
      json::Member("is_overview_mechanical", &WorkItemDto::is_overview_mechanical),
      json::Member("key", &WorkItemDto::key), json::Member("state", &WorkItemDto::state),
      json::Member("links", &WorkItemDto::links), json::Member("parts", &WorkItemDto::parts),
      json::Member("contributors", &WorkItemDto::contributors),
      json::Member("session_count", &WorkItemDto::session_count));
};

// A shorter WorkItemPartDto without the settled fields; a reader that needs those must take them
// from the work item's own parts.
struct WorkItemTopologyPartDto {
  std::string work_item_id;
  std::string title;
  int32_t ordinal = 0;

  bool operator==(const WorkItemTopologyPartDto&) const = default;
  static constexpr auto kJson = json::Record(
      "WorkItemTopologyPartDto", json::Member("work_item_id", &WorkItemTopologyPartDto::work_item_id).Required(),
      json::Member("title", &WorkItemTopologyPartDto::title).Required(),
      json::Member("ordinal", &WorkItemTopologyPartDto::ordinal));
};

// The least needed to name another work item. Both strings are required, so a reference that reads
// has a title to show without looking the item up.
struct WorkItemRefDto {
  std::string work_item_id;
  std::string title;

  bool operator==(const WorkItemRefDto&) const = default;
  static constexpr auto kJson =
      json::Record("WorkItemRefDto", json::Member("work_item_id", &WorkItemRefDto::work_item_id).Required(),
                   json::Member("title", &WorkItemRefDto::title).Required());
};

// Describes the neighbours of one item, one step away. Neighbours are references without
// neighbours of their own, so items that block each other do not make the record recurse.
struct WorkItemTopologyDto {
  std::optional<std::vector<WorkItemTopologyPartDto>> parts = std::vector<WorkItemTopologyPartDto>{};
  std::optional<WorkItemRefDto> part_of;
  std::optional<std::vector<WorkItemRefDto>> blocks = std::vector<WorkItemRefDto>{};
  std::optional<std::vector<WorkItemRefDto>> blocked_by = std::vector<WorkItemRefDto>{};
  // Has three cases to handle: missing reads as "none", null stays null, and other text is kept as
  // sent. Comparing with "none" alone therefore counts null as a cycle.
  std::optional<std::string> cycle = "none";
  std::optional<WorkItemRefDto> item;

  bool operator==(const WorkItemTopologyDto&) const = default;
  static constexpr auto kJson = json::Record(
      "WorkItemTopologyDto", json::Member("parts", &WorkItemTopologyDto::parts),
      json::Member("part_of", &WorkItemTopologyDto::part_of), json::Member("blocks", &WorkItemTopologyDto::blocks),
      json::Member("blocked_by", &WorkItemTopologyDto::blocked_by), json::Member("cycle", &WorkItemTopologyDto::cycle),
      json::Member("item", &WorkItemTopologyDto::item));
};

// Ties a session to a work item by id and label. The session itself is not named here, so the
// surrounding code must keep track of which session it belongs to.
struct SessionWorkItemAssignmentDto {
  std::string work_item_id;
  std::string label;
  std::optional<std::string> source;
  // A missing value reads as 0, the same as a stated confidence of 0, and no range is checked
  // here.
  double confidence = 0;
  bool is_primary = false;

  bool operator==(const SessionWorkItemAssignmentDto&) const = default;
  static constexpr auto kJson = json::Record(
      "SessionWorkItemAssignmentDto",
      json::Member("work_item_id", &SessionWorkItemAssignmentDto::work_item_id).Required(),
      json::Member("label", &SessionWorkItemAssignmentDto::label).Required(),
      json::Member("source", &SessionWorkItemAssignmentDto::source),
      json::Member("confidence", &SessionWorkItemAssignmentDto::confidence),
      json::Member("is_primary", &SessionWorkItemAssignmentDto::is_primary));
};

struct ViewerIdentityDto {
  std::string user_id;
  std::optional<std::string> avatar_url;
  // Has no initializer, unlike the other lists in these records, so a missing member and a null
  // both read as null, and only an explicit empty array gives an empty vector.
  std::optional<std::vector<std::string>> ids;

  bool operator==(const ViewerIdentityDto&) const = default;
  static constexpr auto kJson =
      json::Record("ViewerIdentityDto", json::Member("user_id", &ViewerIdentityDto::user_id).Required(),
                   json::Member("avatar_url", &ViewerIdentityDto::avatar_url),
                   json::Member("ids", &ViewerIdentityDto::ids));
};

// The body of a refused work-context request.
struct WorkItemErrorDto {
  // Required, so a body without an error member fails to read as this record instead of yielding
  // an empty error; the message may be null.
  std::string error;
  std::optional<std::string> message;

  bool operator==(const WorkItemErrorDto&) const = default;
  static constexpr auto kJson =
      json::Record("WorkItemErrorDto", json::Member("error", &WorkItemErrorDto::error).Required(),
                   json::Member("message", &WorkItemErrorDto::message));
};

}  // namespace drav
