/*
 * Describes the JSON of passes from start to finish: a start body and its response or refusal, an
 * approval and its outcome, the stored pass with its delivery lanes, and then the catch-up,
 * what-else and loose-end records. The structs have no behaviour of their own; kJson maps fields
 * to keys, and operator== compares field by field. Nested records come before the ones that hold
 * them: grants before the responses, lanes before PassDto, colleague text before the catch-up
 * pass. No member is marked Required or OmitWhenNull, so empty optionals are written as null, and
 * checking what was read is left to the caller.
 */
#pragma once

// Records of passes (a work item, session, page or hosted agent handed to a
// colleague with a brief), messages, catch-up, what-else and loose ends. The
// command-line tool exchanges them with the server; the daemon only carries
// their contract.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

// The optional surfaces the server offers the signed-in user.
struct UserSurfacesDto {
  // False by default, so a reply without the member reads as a server that does not offer passes.
  bool passes = false;

  bool operator==(const UserSurfacesDto&) const = default;
  static constexpr auto kJson = json::Record("UserSurfacesDto", json::Member("passes", &UserSurfacesDto::passes));
};

// Only the id is a plain string. Code that shows a candidate needs something to fall back on when
// the display name or avatar is null.
struct UserCandidateDto {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;

  bool operator==(const UserCandidateDto&) const = default;
  static constexpr auto kJson = json::Record("UserCandidateDto", json::Member("id", &UserCandidateDto::id),
                                             json::Member("display_name", &UserCandidateDto::display_name),
                                             json::Member("avatar_url", &UserCandidateDto::avatar_url));
};

struct UserCandidatesDto {
  // Null and an empty list stay distinct: an empty list says that the search gave nobody, null
  // that no list came at all.
  std::optional<std::vector<UserCandidateDto>> candidates;

  bool operator==(const UserCandidatesDto&) const = default;
  static constexpr auto kJson =
      json::Record("UserCandidatesDto", json::Member("candidates", &UserCandidatesDto::candidates));
};

// Kind and recipient_id are plain strings, and the other eight members are optional. Nothing here
// checks which optionals go with which kind, so a body that is incomplete for its kind still
// compares and converts like any other.
struct StartPassBody {
  std::string kind;
  std::string recipient_id;
  // Together with item_id this names the item, but the two are separate optionals and the struct
  // does not stop one being set without the other. Set or clear them as a pair.
  std::optional<std::string> item_kind;
  std::optional<std::string> item_id;
  std::optional<std::string> brief;
  std::optional<std::string> note;
  std::optional<std::vector<std::string>> suggested_prompts;
  // Has three states: null, false and true. Writing if (reminder_off) tests only whether a value
  // is present, so an explicit false would pass; compare the contained value instead.
  std::optional<bool> reminder_off;
  std::optional<std::string> reply_to;
  std::optional<std::string> sending_session_id;

  bool operator==(const StartPassBody&) const = default;
  static constexpr auto kJson = json::Record(
      "StartPassBody", json::Member("kind", &StartPassBody::kind),
      json::Member("recipient_id", &StartPassBody::recipient_id),
      json::Member("item_kind", &StartPassBody::item_kind), json::Member("item_id", &StartPassBody::item_id),
      json::Member("brief", &StartPassBody::brief), json::Member("note", &StartPassBody::note),
      json::Member("suggested_prompts", &StartPassBody::suggested_prompts),
      json::Member("reminder_off", &StartPassBody::reminder_off), json::Member("reply_to", &StartPassBody::reply_to),
      json::Member("sending_session_id", &StartPassBody::sending_session_id));
};

// Shared by three records: the grants of StartPassResponseDto and the applied_grants of both
// PassApprovalResponseDto and PassDto. A changed key or field here alters the JSON of all three.
// Unlike in StartPassBody, the item's kind and id are plain strings, so a grant has no null item.
struct PassSharingGrantDto {
  std::string item_kind;
  std::string item_id;
  std::string access;
  std::optional<std::string> also_allows;

  bool operator==(const PassSharingGrantDto&) const = default;
  static constexpr auto kJson = json::Record(
      "PassSharingGrantDto", json::Member("item_kind", &PassSharingGrantDto::item_kind),
      json::Member("item_id", &PassSharingGrantDto::item_id), json::Member("access", &PassSharingGrantDto::access),
      json::Member("also_allows", &PassSharingGrantDto::also_allows));
};

struct StartPassResponseDto {
  std::string pass_id;
  std::string state;
  // The key is "grants" here but "applied_grants" in the approval response and in PassDto,
  // although the element type is the same. Code that handles both stages must read the two names.
  std::optional<std::vector<PassSharingGrantDto>> grants;
  std::optional<std::string> approval_text;
  // This and follow_up_not_before are independent optional times. Either may be null while the
  // other is set, and the record does not check their order.
  std::optional<json::DateTimeOffset> expires_at;
  std::optional<json::DateTimeOffset> follow_up_not_before;
  bool drav_only = false;

  bool operator==(const StartPassResponseDto&) const = default;
  static constexpr auto kJson = json::Record(
      "StartPassResponseDto", json::Member("pass_id", &StartPassResponseDto::pass_id),
      json::Member("state", &StartPassResponseDto::state), json::Member("grants", &StartPassResponseDto::grants),
      json::Member("approval_text", &StartPassResponseDto::approval_text),
      json::Member("expires_at", &StartPassResponseDto::expires_at),
      json::Member("follow_up_not_before", &StartPassResponseDto::follow_up_not_before),
      json::Member("drav_only", &StartPassResponseDto::drav_only));
};

// Code and reason are plain strings and share_url may be null, so code that offers a link has to
// test for it first.
struct PassRefusalDto {
  std::string code;
  std::string reason;
  std::optional<std::string> share_url;

  bool operator==(const PassRefusalDto&) const = default;
  static constexpr auto kJson =
      json::Record("PassRefusalDto", json::Member("code", &PassRefusalDto::code),
                   json::Member("reason", &PassRefusalDto::reason),
                   json::Member("share_url", &PassRefusalDto::share_url));
};

// A single member still makes an object: a via of "cli" is written as {"via":"cli"}, not as a bare
// string, which leaves room for further keys. The body does not name the pass.
struct ApprovePassBody {
  std::string via;

  bool operator==(const ApprovePassBody&) const = default;
  static constexpr auto kJson = json::Record("ApprovePassBody", json::Member("via", &ApprovePassBody::via));
};

// Carries no pass id, so the caller has to remember which pass it asked about. Outcome and state
// are separate strings, and nothing here forces them to agree.
struct PassApprovalResponseDto {
  std::string outcome;
  std::string state;
  // Null when no list was given, which differs from an empty list. Compare it with the grants of
  // the start response only after checking that both are present.
  std::optional<std::vector<PassSharingGrantDto>> applied_grants;
  std::optional<json::DateTimeOffset> follow_up_not_before;
  std::optional<std::string> reason;

  bool operator==(const PassApprovalResponseDto&) const = default;
  static constexpr auto kJson = json::Record(
      "PassApprovalResponseDto", json::Member("outcome", &PassApprovalResponseDto::outcome),
      json::Member("state", &PassApprovalResponseDto::state),
      json::Member("applied_grants", &PassApprovalResponseDto::applied_grants),
      json::Member("follow_up_not_before", &PassApprovalResponseDto::follow_up_not_before),
      json::Member("reason", &PassApprovalResponseDto::reason));
};

// Lane and status are strings and not enums, so a value this build does not know is kept as read
// instead of having to map to a fixed set. Code that branches on them needs a default case.
struct PassDeliveryLaneDto {
  std::string lane;
  std::string status;
  std::optional<json::DateTimeOffset> at;
  std::optional<std::string> reason;
  std::optional<std::string> session_id;
  // A plain string, unlike reason, so a lane can be displayed through it without a null check.
  std::string text;

  bool operator==(const PassDeliveryLaneDto&) const = default;
  static constexpr auto kJson = json::Record(
      "PassDeliveryLaneDto", json::Member("lane", &PassDeliveryLaneDto::lane),
      json::Member("status", &PassDeliveryLaneDto::status), json::Member("at", &PassDeliveryLaneDto::at),
      json::Member("reason", &PassDeliveryLaneDto::reason),
      json::Member("session_id", &PassDeliveryLaneDto::session_id),
      json::Member("text", &PassDeliveryLaneDto::text));
};

// The full record of one pass. Its sender, recipient, state and sent time are not optional, while
// the item, texts, later events and delivery can be null. Side, kind and state are strings, so
// comparisons against them must match the exact spelling the server sends.
struct PassDto {
  std::string pass_id;
  std::string side;
  std::string kind;
  std::optional<std::string> item_kind;
  std::optional<std::string> item_id;
  std::string sender_id;
  std::string recipient_id;
  std::optional<std::string> brief;
  std::optional<std::vector<std::string>> suggested_prompts;
  std::optional<std::string> note;
  std::optional<std::string> reply_to;
  std::string state;
  json::DateTimeOffset sent_at;
  std::optional<std::string> take_over_source_session_id;
  // An optional time, so presence and moment travel in one field. Nothing here ties it to state,
  // and code that builds a pass must keep the two consistent.
  std::optional<json::DateTimeOffset> accepted_at;
  // Null differs from false, here and in follow_up_due. Where the difference does not matter, use
  // value_or(false); testing the optional itself would count an explicit false as true.
  std::optional<bool> released_to_agent;
  std::optional<bool> follow_up_due;
  std::optional<std::vector<PassSharingGrantDto>> applied_grants;
  // Order matters to operator==: the same lanes listed in another order make two passes unequal,
  // so a change check based on equality also reports a mere reordering.
  std::optional<std::vector<PassDeliveryLaneDto>> delivery;
  std::optional<std::vector<std::string>> stay_hidden_session_ids;

  bool operator==(const PassDto&) const = default;
  static constexpr auto kJson = json::Record(
      "PassDto", json::Member("pass_id", &PassDto::pass_id), json::Member("side", &PassDto::side),
      json::Member("kind", &PassDto::kind), json::Member("item_kind", &PassDto::item_kind),
      json::Member("item_id", &PassDto::item_id), json::Member("sender_id", &PassDto::sender_id),
      json::Member("recipient_id", &PassDto::recipient_id), json::Member("brief", &PassDto::brief),
      json::Member("suggested_prompts", &PassDto::suggested_prompts), json::Member("note", &PassDto::note),
      json::Member("reply_to", &PassDto::reply_to), json::Member("state", &PassDto::state),
      json::Member("sent_at", &PassDto::sent_at),
      json::Member("take_over_source_session_id", &PassDto::take_over_source_session_id),
      json::Member("accepted_at", &PassDto::accepted_at),
      json::Member("released_to_agent", &PassDto::released_to_agent),
      json::Member("follow_up_due", &PassDto::follow_up_due),
      json::Member("applied_grants", &PassDto::applied_grants), json::Member("delivery", &PassDto::delivery),
      json::Member("stay_hidden_session_ids", &PassDto::stay_hidden_session_ids));
};

// Gathers the texts that PassDto keeps at its top level, brief, note and suggested prompts, and
// adds a label. All four can be null, so a block that is present may still have nothing to show.
struct ColleagueTextDto {
  std::optional<std::string> label;
  std::optional<std::string> brief;
  std::optional<std::string> note;
  std::optional<std::vector<std::string>> suggested_prompts;

  bool operator==(const ColleagueTextDto&) const = default;
  static constexpr auto kJson = json::Record(
      "ColleagueTextDto", json::Member("label", &ColleagueTextDto::label),
      json::Member("brief", &ColleagueTextDto::brief), json::Member("note", &ColleagueTextDto::note),
      json::Member("suggested_prompts", &ColleagueTextDto::suggested_prompts));
};

struct CatchUpPassDto {
  std::string pass_id;
  std::string kind;
  std::optional<std::string> item_kind;
  std::optional<std::string> item_id;
  json::DateTimeOffset sent_at;
  // Optional here but a plain string in PassDto, so code moving from one record to the other must
  // handle null. It is also independent of sender_name: either can arrive without the other.
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  // A null block and a block of four nulls are different values to operator==. Readers need two
  // checks, first for the block and then for the text inside it.
  std::optional<ColleagueTextDto> colleague_text;

  bool operator==(const CatchUpPassDto&) const = default;
  static constexpr auto kJson = json::Record(
      "CatchUpPassDto", json::Member("pass_id", &CatchUpPassDto::pass_id), json::Member("kind", &CatchUpPassDto::kind),
      json::Member("item_kind", &CatchUpPassDto::item_kind), json::Member("item_id", &CatchUpPassDto::item_id),
      json::Member("sent_at", &CatchUpPassDto::sent_at), json::Member("sender_id", &CatchUpPassDto::sender_id),
      json::Member("sender_name", &CatchUpPassDto::sender_name),
      json::Member("colleague_text", &CatchUpPassDto::colleague_text));
};

// The three members are independent, so a catch-up may bring notices without released passes, or
// the reverse. Check each one separately before using it.
struct CatchUpDto {
  std::optional<std::vector<std::string>> notices;
  // Optional, so the lack of a cursor is told apart from an empty string. Test for presence before
  // passing it on.
  std::optional<std::string> next_cursor;
  std::optional<std::vector<CatchUpPassDto>> released;

  bool operator==(const CatchUpDto&) const = default;
  static constexpr auto kJson =
      json::Record("CatchUpDto", json::Member("notices", &CatchUpDto::notices),
                   json::Member("next_cursor", &CatchUpDto::next_cursor),
                   json::Member("released", &CatchUpDto::released));
};

struct WhatElseFindingDto {
  std::string kind;
  std::string text;
  std::string session_id;
  // A plain number that starts at 0, so a finding without a turn cannot be told from one that
  // gives turn 0.
  int32_t turn = 0;

  bool operator==(const WhatElseFindingDto&) const = default;
  static constexpr auto kJson = json::Record(
      "WhatElseFindingDto", json::Member("kind", &WhatElseFindingDto::kind),
      json::Member("text", &WhatElseFindingDto::text), json::Member("session_id", &WhatElseFindingDto::session_id),
      json::Member("turn", &WhatElseFindingDto::turn));
};

// Outcome is the only member that cannot be null. Read it on its own terms and do not infer it
// from points, which may be null or empty.
struct WhatElseDto {
  std::string outcome;
  std::optional<std::string> label;
  // The key is "points", although the element type is called a finding; look for that name when
  // searching the JSON.
  std::optional<std::vector<WhatElseFindingDto>> points;

  bool operator==(const WhatElseDto&) const = default;
  static constexpr auto kJson =
      json::Record("WhatElseDto", json::Member("outcome", &WhatElseDto::outcome),
                   json::Member("label", &WhatElseDto::label), json::Member("points", &WhatElseDto::points));
};

// One concrete piece of unfinished work for the user's next-work ledger.
struct DeclareLooseEndBody {
  std::string text;
  std::string session_id;
  // None of the three members is optional, so a time left unset is not written as null but as the
  // default value of the type. Set it before sending.
  json::DateTimeOffset not_before;

  bool operator==(const DeclareLooseEndBody&) const = default;
  static constexpr auto kJson = json::Record(
      "DeclareLooseEndBody", json::Member("text", &DeclareLooseEndBody::text),
      json::Member("session_id", &DeclareLooseEndBody::session_id),
      json::Member("not_before", &DeclareLooseEndBody::not_before));
};

}  // namespace drav
