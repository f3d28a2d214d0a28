/*
 * Pairs plain data structs with constexpr kJson tables that tie each JSON name to a member
 * pointer, so the codec can work from the table. A new field therefore needs two edits, the member
 * and its table entry; with only the first it takes part in equality but is missing from the JSON
 * description. Rows are declared before the records that hold them, since an optional or list held
 * by value needs the complete type: owner and repository, then session, then page. The ledger type
 * comes from plan_records.h.
 */
#pragma once

// What the command-line tool reads back from the server about recorded
// sessions and their surroundings: recaps, a repository's session listing,
// projects, a session's plan artefacts and curated guidelines. The daemon
// builds and reads none of them; its contract only carries them.
//
// The records built by position keep their strings optional, so that one
// read without them writes them back as null; an absent list reads as an
// empty one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/contracts/plan_records.h"
#include "core/json/json.h"

namespace drav {

// None of the strings is marked Required, so a consumer has to test each optional before using it,
// session_id included.
struct RecapEntry {
  std::optional<std::string> type;
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_type;
  std::optional<std::string> content;
  std::optional<std::string> file_path;
  // Not an optional, so unlike the strings it has no null state: an entry cannot express that its
  // time is unknown.
  json::DateTimeOffset timestamp;

  // The defaulted comparison goes member by member. An unset optional equals only another unset
  // one, so an entry with null content differs from one whose content is an empty string.
  bool operator==(const RecapEntry&) const = default;

  using R = RecapEntry;
  // The quoted names are the wire contract and the member pointers are the C++ side. Renaming a
  // member leaves the JSON unchanged as long as its string stays as it is.
  static constexpr auto kJson = json::Record(
      "RecapEntry", json::Member("type", &R::type), json::Member("session_id", &R::session_id),
      json::Member("agent_id", &R::agent_id), json::Member("agent_type", &R::agent_type),
      json::Member("content", &R::content), json::Member("file_path", &R::file_path),
      json::Member("timestamp", &R::timestamp));
};

struct RepoRecapEntry {
  std::optional<std::string> session_id;
  std::optional<std::string> slug;
  std::optional<std::string> title;
  json::DateTimeOffset started_at;
  // Optional where started_at is not, so a session without a recorded end stays distinct from one
  // that ended at some default time.
  std::optional<json::DateTimeOffset> ended_at;
  std::optional<std::string> summary;

  bool operator==(const RepoRecapEntry&) const = default;

  using R = RepoRecapEntry;
  static constexpr auto kJson = json::Record(
      "RepoRecapEntry", json::Member("session_id", &R::session_id), json::Member("slug", &R::slug),
      json::Member("title", &R::title), json::Member("started_at", &R::started_at),
      json::Member("ended_at", &R::ended_at), json::Member("summary", &R::summary));
};

// With four optional members, an owner object can be present yet have nothing set. In
// RepoSessionDto that still differs from an absent owner, so test the outer optional first and
// then the member wanted.
struct RepoSessionOwnerDto {
  std::optional<std::string> user_id;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;

  bool operator==(const RepoSessionOwnerDto&) const = default;

  using R = RepoSessionOwnerDto;
  static constexpr auto kJson = json::Record(
      "RepoSessionOwnerDto", json::Member("user_id", &R::user_id), json::Member("username", &R::username),
      json::Member("display_name", &R::display_name), json::Member("avatar_url", &R::avatar_url));
};

// Has the same two levels of absence as the owner record: RepoSessionDto::repo may be unset, or
// set with a null hash, owner or name.
struct RepoSessionRepositoryDto {
  std::optional<std::string> hash;
  std::optional<std::string> owner;
  std::optional<std::string> name;

  bool operator==(const RepoSessionRepositoryDto&) const = default;

  using R = RepoSessionRepositoryDto;
  static constexpr auto kJson =
      json::Record("RepoSessionRepositoryDto", json::Member("hash", &R::hash), json::Member("owner", &R::owner),
                   json::Member("name", &R::name));
};

// One row of a repository's session listing. Below full access the server
// leaves the branch, directory, last prompt and write attempts out.
struct RepoSessionDto {
  std::optional<std::string> session_id;
  std::optional<std::string> slug;
  std::optional<std::string> title;
  std::optional<RepoSessionOwnerDto> owner;
  std::optional<std::string> vendor;
  std::optional<std::string> status;
  // Held as text rather than an enum, so comparisons against it must use the exact spelling.
  std::optional<std::string> access_level;  // overview, activity or full
  bool stale = false;
  json::DateTimeOffset started_at;
  std::optional<json::DateTimeOffset> ended_at;
  json::DateTimeOffset last_activity_at;
  // Separate from repo->hash below; nothing in this record makes the two agree or derives
  // is_primary from them.
  std::optional<std::string> primary_repo_hash;
  bool is_primary = false;
  std::optional<std::string> branch;
  std::optional<std::string> cwd;
  std::optional<std::string> last_prompt;
  // An empty list has two possible meanings: no write attempts, or attempts left out for lack of
  // access. Check access_level before reading it as "none"; the same goes for a count of 0 on the
  // next line.
  std::vector<std::string> write_attempt_paths;
  // Stored on its own and not computed from write_attempt_paths, so code that changes the list
  // must set the count too.
  int32_t write_attempt_count = 0;
  std::optional<RepoSessionRepositoryDto> repo;

  bool operator==(const RepoSessionDto&) const = default;

  using R = RepoSessionDto;
  static constexpr auto kJson = json::Record(
      "RepoSessionDto", json::Member("session_id", &R::session_id), json::Member("slug", &R::slug),
      json::Member("title", &R::title), json::Member("owner", &R::owner), json::Member("vendor", &R::vendor),
      json::Member("status", &R::status), json::Member("access_level", &R::access_level),
      json::Member("stale", &R::stale), json::Member("started_at", &R::started_at),
      json::Member("ended_at", &R::ended_at), json::Member("last_activity_at", &R::last_activity_at),
      json::Member("primary_repo_hash", &R::primary_repo_hash), json::Member("is_primary", &R::is_primary),
      json::Member("branch", &R::branch), json::Member("cwd", &R::cwd), json::Member("last_prompt", &R::last_prompt),
      json::Member("write_attempt_paths", &R::write_attempt_paths),
      json::Member("write_attempt_count", &R::write_attempt_count), json::Member("repo", &R::repo));
};

// One page of a repository's session listing.
struct RepoSessionsResponse {
  // A plain vector, so a page without rows and a page read without "items" look the same here.
  std::vector<RepoSessionDto> items;
  // total, limit and offset are carried as given. Nothing here checks them against items.size(),
  // and a 0 may be a real value or just the initializer.
  int32_t total = 0;
  int32_t limit = 0;
  int32_t offset = 0;
  // Null leaves that bound unstated, and the two are independent, so a page may carry since
  // without until.
  std::optional<json::DateTimeOffset> since;
  std::optional<json::DateTimeOffset> until;
  std::optional<std::string> next_cursor;  // null on the last page

  bool operator==(const RepoSessionsResponse&) const = default;

  using R = RepoSessionsResponse;
  static constexpr auto kJson = json::Record(
      "RepoSessionsResponse", json::Member("items", &R::items), json::Member("total", &R::total),
      json::Member("limit", &R::limit), json::Member("offset", &R::offset), json::Member("since", &R::since),
      json::Member("until", &R::until), json::Member("next_cursor", &R::next_cursor));
};

// The plain strings are the ones marked Required, while the optional strings, counts and list are
// not. Making a plain string non-required would lose the difference between a missing value and an
// empty one.
struct CliProjectSummary {
  std::string project_id;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  std::string owner_user_id;
  // Not marked Required and initialized to 0, so 0 does not prove that the project has no
  // repositories. The same holds for member_count and pending_request_count.
  int32_t repo_count = 0;
  int32_t member_count = 0;
  std::string viewer_membership;
  std::optional<std::string> viewer_pending;
  int32_t pending_request_count = 0;
  // Independent of repo_count: the record can hold a count of 3 beside an empty list, and equality
  // compares both as they stand.
  std::vector<std::string> repo_hashes;

  bool operator==(const CliProjectSummary&) const = default;

  using R = CliProjectSummary;
  static constexpr auto kJson = json::Record(
      "CliProjectSummary", json::Member("project_id", &R::project_id).Required(),
      json::Member("slug", &R::slug).Required(), json::Member("name", &R::name).Required(),
      json::Member("description", &R::description), json::Member("owner_user_id", &R::owner_user_id).Required(),
      json::Member("repo_count", &R::repo_count), json::Member("member_count", &R::member_count),
      json::Member("viewer_membership", &R::viewer_membership).Required(),
      json::Member("viewer_pending", &R::viewer_pending),
      json::Member("pending_request_count", &R::pending_request_count),
      json::Member("repo_hashes", &R::repo_hashes));
};

// Row type of CliProjectDetail::repos. Both strings are Required, so the slug is not an optional
// extra to the hash.
struct CliProjectRepo {
  std::string repo_hash;
  std::string repo_slug;

  bool operator==(const CliProjectRepo&) const = default;

  static constexpr auto kJson =
      json::Record("CliProjectRepo", json::Member("repo_hash", &CliProjectRepo::repo_hash).Required(),
                   json::Member("repo_slug", &CliProjectRepo::repo_slug).Required());
};

struct CliProjectMember {
  // Free text with no list of accepted values here, so code that branches on the kind needs a path
  // for one it does not know.
  std::string member_kind;
  std::string member_id;
  std::string display_name;

  bool operator==(const CliProjectMember&) const = default;

  using R = CliProjectMember;
  static constexpr auto kJson = json::Record(
      "CliProjectMember", json::Member("member_kind", &R::member_kind).Required(),
      json::Member("member_id", &R::member_id).Required(), json::Member("display_name", &R::display_name).Required());
};

struct CliProjectJoinRequest {
  std::string user_id;
  std::string direction;
  // The only member of this record not marked Required, and it has no null state either, so do not
  // take its value as proof that a time was sent.
  json::DateTimeOffset requested_at;

  bool operator==(const CliProjectJoinRequest&) const = default;

  using R = CliProjectJoinRequest;
  static constexpr auto kJson =
      json::Record("CliProjectJoinRequest", json::Member("user_id", &R::user_id).Required(),
                   json::Member("direction", &R::direction).Required(), json::Member("requested_at", &R::requested_at));
};

// Shares its identity and viewer fields with CliProjectSummary but holds full rows where the
// summary has counts and hashes. There are no count members, so sizes come from the lists
// themselves.
struct CliProjectDetail {
  std::string project_id;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  std::string owner_user_id;
  std::string viewer_membership;
  std::optional<std::string> viewer_pending;
  // None of the three lists is Required, so an empty one may mean that the key was absent. An
  // empty join_requests is thus no firm sign that nobody asked to join.
  std::vector<CliProjectRepo> repos;
  std::vector<CliProjectMember> members;
  std::vector<CliProjectJoinRequest> join_requests;

  bool operator==(const CliProjectDetail&) const = default;

  using R = CliProjectDetail;
  static constexpr auto kJson = json::Record(
      "CliProjectDetail", json::Member("project_id", &R::project_id).Required(),
      json::Member("slug", &R::slug).Required(), json::Member("name", &R::name).Required(),
      json::Member("description", &R::description), json::Member("owner_user_id", &R::owner_user_id).Required(),
      json::Member("viewer_membership", &R::viewer_membership).Required(),
      json::Member("viewer_pending", &R::viewer_pending), json::Member("repos", &R::repos),
      json::Member("members", &R::members), json::Member("join_requests", &R::join_requests));
};

// The error body of a failed project call.
struct CliProjectError {
  // Both strings are marked Required, so a body with only one of them does not meet this
  // description.
  std::string error;
  std::string message;

  bool operator==(const CliProjectError&) const = default;

  static constexpr auto kJson =
      json::Record("CliProjectError", json::Member("error", &CliProjectError::error).Required(),
                   json::Member("message", &CliProjectError::message).Required());
};

// One plan, spec or design document of a session.
struct PlanArtifactDto {
  std::string artifact_id;
  std::string kind;
  std::string title;
  std::string source;
  std::string session_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_type;
  // The head_ members are optional one by one. A set head_session_id does not imply a set
  // head_agent_id or head_discovered_at, so test each before use.
  std::optional<std::string> head_session_id;
  std::optional<std::string> head_agent_id;
  std::optional<std::string> head_agent_type;
  std::optional<json::DateTimeOffset> head_discovered_at;
  std::optional<std::string> last_observed_session_id;
  std::optional<json::DateTimeOffset> last_observed_at;
  std::optional<std::string> path;
  // May be null while content_state and content_hash are Required, so an artefact without its text
  // still carries a state and a hash. Do not infer the state from whether content is set.
  std::optional<std::string> content;
  std::string content_state;
  // is_complete and is_confirmed are marked Required in the table, but is_truncated and is_primary
  // are not. For those two, false can also mean that the key was missing.
  bool is_complete = false;
  bool is_confirmed = false;
  bool is_truncated = false;
  // Null means the size is not stated, which differs from a size of 0. The 64-bit type holds sizes
  // past 2,147,483,647, where int32_t ends.
  std::optional<int64_t> original_bytes;
  std::string content_hash;
  std::optional<std::string> head_change_hash;
  // The 0 serves records built in code; the table marks version as Required, so a JSON record is
  // expected to state it.
  int32_t version = 0;
  json::DateTimeOffset discovered_at;
  std::string confidence;
  std::string reason;
  bool is_primary = false;

  bool operator==(const PlanArtifactDto&) const = default;

  using R = PlanArtifactDto;
  // Required follows the meaning of a member, not its C++ type: version and discovered_at are
  // Required though neither is a string, and the two bools without the mark are the exception
  // among four.
  static constexpr auto kJson = json::Record(
      "PlanArtifactDto", json::Member("artifact_id", &R::artifact_id).Required(),
      json::Member("kind", &R::kind).Required(), json::Member("title", &R::title).Required(),
      json::Member("source", &R::source).Required(), json::Member("session_id", &R::session_id).Required(),
      json::Member("agent_id", &R::agent_id), json::Member("agent_type", &R::agent_type),
      json::Member("head_session_id", &R::head_session_id), json::Member("head_agent_id", &R::head_agent_id),
      json::Member("head_agent_type", &R::head_agent_type),
      json::Member("head_discovered_at", &R::head_discovered_at),
      json::Member("last_observed_session_id", &R::last_observed_session_id),
      json::Member("last_observed_at", &R::last_observed_at), json::Member("path", &R::path),
      json::Member("content", &R::content), json::Member("content_state", &R::content_state).Required(),
      json::Member("is_complete", &R::is_complete).Required(),
      json::Member("is_confirmed", &R::is_confirmed).Required(), json::Member("is_truncated", &R::is_truncated),
      json::Member("original_bytes", &R::original_bytes), json::Member("content_hash", &R::content_hash).Required(),
      json::Member("head_change_hash", &R::head_change_hash), json::Member("version", &R::version).Required(),
      json::Member("discovered_at", &R::discovered_at).Required(),
      json::Member("confidence", &R::confidence).Required(), json::Member("reason", &R::reason).Required(),
      json::Member("is_primary", &R::is_primary));
};

struct PlanArtifactsResponseDto {
  // A full copy held by value, not a reference into artifacts. Changing one leaves the other as it
  // was, and nothing here ties it to the element whose is_primary is true.
  std::optional<PlanArtifactDto> primary;
  std::vector<PlanArtifactDto> artifacts;
  // Not Required, so an empty list covers both "no diagnostics" and "key absent".
  std::vector<std::string> diagnostics;
  std::optional<PlanLedgerDto> ledger;  // null when nothing was declared

  bool operator==(const PlanArtifactsResponseDto&) const = default;

  using R = PlanArtifactsResponseDto;
  static constexpr auto kJson = json::Record(
      "PlanArtifactsResponseDto", json::Member("primary", &R::primary), json::Member("artifacts", &R::artifacts),
      json::Member("diagnostics", &R::diagnostics), json::Member("ledger", &R::ledger));
};

struct CurationApplyItem {
  std::optional<std::string> category;
  std::optional<std::string> cluster_id;
  std::optional<std::string> promoted_text;
  // Has three states: null, an empty list and a filled list. Test the optional before looping, and
  // do not replace null with an empty list, because the two compare as different and would no
  // longer be told apart.
  std::optional<std::vector<std::string>> target_kinds;
  std::optional<std::string> status;

  bool operator==(const CurationApplyItem&) const = default;

  using R = CurationApplyItem;
  static constexpr auto kJson = json::Record(
      "CurationApplyItem", json::Member("category", &R::category), json::Member("cluster_id", &R::cluster_id),
      json::Member("promoted_text", &R::promoted_text), json::Member("target_kinds", &R::target_kinds),
      json::Member("status", &R::status));
};

// Unlike the other listings, an answer without "items" keeps it null.
struct CurationApplyResponse {
  std::optional<std::string> repo_hash;
  // Dereference only after a check. A null list and a present list of size 0 are unequal, so a
  // round trip that turned one into the other would change the answer.
  std::optional<std::vector<CurationApplyItem>> items;

  bool operator==(const CurationApplyResponse&) const = default;

  static constexpr auto kJson =
      json::Record("CurationApplyResponse", json::Member("repo_hash", &CurationApplyResponse::repo_hash),
                   json::Member("items", &CurationApplyResponse::items));
};

}  // namespace drav
