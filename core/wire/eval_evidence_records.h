#pragma once

// What the server says about a session's evidence on the evidence route:
// its offer of the route, the scope manifest and the bodies that hold or
// release it, the pages of turns and events, the bodies left on the server,
// and the certification of cited references. The server writes the answers
// and the daemon reads them; the daemon writes the three request bodies.
//
// Lists the daemon only reads are plain vectors: a null list reads as empty,
// which every reader treats as it treats an empty one.
//
// The scope token names the scope in every read: the records that carry it
// print "***" in its place (ToString, operator<<, fmt), and no log line
// carries their bodies.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "core/json/json.h"

namespace drav {

// The server's offer of the evidence route, with the judge's budgets; it
// travels inside the evaluation catalog.
struct EvalEvidenceAdvertisementDto {
  int32_t max_tool_calls = 0;
  int64_t judge_byte_budget_bytes = 0;
  int32_t page_budget_bytes = 0;
  int32_t one_shot_limit_chars = 0;
  int32_t retrospective_evidence_bytes = 0;
  std::string coverage_policy_version;
  // Only true makes the scope client ask for a hold.
  std::optional<bool> scope_holds;

  bool operator==(const EvalEvidenceAdvertisementDto&) const = default;

  using R = EvalEvidenceAdvertisementDto;
  static constexpr auto kJson = json::Record(
      "EvalEvidenceAdvertisementDto", json::Member("max_tool_calls", &R::max_tool_calls).Required(),
      json::Member("judge_byte_budget_bytes", &R::judge_byte_budget_bytes).Required(),
      json::Member("page_budget_bytes", &R::page_budget_bytes).Required(),
      json::Member("one_shot_limit_chars", &R::one_shot_limit_chars).Required(),
      json::Member("retrospective_evidence_bytes", &R::retrospective_evidence_bytes).Required(),
      json::Member("coverage_policy_version", &R::coverage_policy_version).Required(),
      json::Member("scope_holds", &R::scope_holds));
};

// One evidence source of a manifest page.
struct EvidenceSourceDto {
  std::string source_id;
  std::string kind;  // "root" for the root session's source
  std::string session_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_type;
  std::optional<std::string> parent_source_id;
  int64_t revision_cutoff = 0;
  int64_t first_revision = 0;
  std::optional<int32_t> turn_count;
  std::string availability;
  std::optional<std::string> plan_id;

  // Exactly "available", compared case-sensitively.
  bool IsAvailable() const { return availability == "available"; }

  bool operator==(const EvidenceSourceDto&) const = default;

  using R = EvidenceSourceDto;
  static constexpr auto kJson = json::Record(
      "EvidenceSourceDto", json::Member("source_id", &R::source_id).Required(),
      json::Member("kind", &R::kind).Required(), json::Member("session_id", &R::session_id).Required(),
      json::Member("agent_id", &R::agent_id), json::Member("agent_type", &R::agent_type),
      json::Member("parent_source_id", &R::parent_source_id), json::Member("revision_cutoff", &R::revision_cutoff),
      json::Member("first_revision", &R::first_revision), json::Member("turn_count", &R::turn_count),
      json::Member("availability", &R::availability).Required(), json::Member("plan_id", &R::plan_id));
};

// One page of a scope manifest. Every page of one manifest carries the same
// version; the sources of all pages, in page order, are the scope's.
struct EvidenceScopeManifestDto {
  std::string scope_version;
  std::string root_session_id;
  bool complete = false;
  std::vector<std::string> incomplete_reasons;
  std::vector<EvidenceSourceDto> sources;
  std::optional<std::string> next_cursor;  // null on the last page
  std::string token;
  std::optional<json::DateTimeOffset> issued_at;
  std::optional<json::DateTimeOffset> expires_at;
  // true: held for this client under `token`; false: the hold was declined;
  // null: the page says nothing about a hold.
  std::optional<bool> held;

  bool operator==(const EvidenceScopeManifestDto&) const = default;
  std::string ToString() const;

  using R = EvidenceScopeManifestDto;
  static constexpr auto kJson = json::Record(
      "EvidenceScopeManifestDto", json::Member("scope_version", &R::scope_version).Required(),
      json::Member("root_session_id", &R::root_session_id).Required(), json::Member("complete", &R::complete),
      json::Member("incomplete_reasons", &R::incomplete_reasons), json::Member("sources", &R::sources),
      json::Member("next_cursor", &R::next_cursor), json::Member("token", &R::token).Required(),
      json::Member("issued_at", &R::issued_at), json::Member("expires_at", &R::expires_at),
      json::Member("held", &R::held));
};

// The body that asks the server to hold a scope. Sent again unchanged, it
// asks for the same hold.
struct EvidenceScopeHoldCreateRequestDto {
  std::string request_id;  // 32 lower-case hexadecimal digits
  bool continuations = false;
  bool delegates = false;
  bool adopted_children = false;
  std::optional<bool> include_plans;

  bool operator==(const EvidenceScopeHoldCreateRequestDto&) const = default;

  using R = EvidenceScopeHoldCreateRequestDto;
  static constexpr auto kJson = json::Record(
      "EvidenceScopeHoldCreateRequestDto", json::Member("request_id", &R::request_id).Required(),
      json::Member("continuations", &R::continuations).Required(),
      json::Member("delegates", &R::delegates).Required(),
      json::Member("adopted_children", &R::adopted_children).Required(),
      json::Member("include_plans", &R::include_plans));
};

// The body that renews or releases a hold.
struct EvidenceScopeHoldRequestDto {
  std::string token;

  bool operator==(const EvidenceScopeHoldRequestDto&) const = default;
  std::string ToString() const;

  static constexpr auto kJson = json::Record(
      "EvidenceScopeHoldRequestDto", json::Member("token", &EvidenceScopeHoldRequestDto::token).Required());
};

// The error body of the scope routes; the daemon decides on the status
// alone and never reads it.
struct EvidenceScopeErrorDto {
  std::optional<std::string> code;
  std::optional<std::string> current_version;

  bool operator==(const EvidenceScopeErrorDto&) const = default;

  using R = EvidenceScopeErrorDto;
  static constexpr auto kJson = json::Record("EvidenceScopeErrorDto", json::Member("code", &R::code),
                                             json::Member("current_version", &R::current_version));
};

// A body that an event entry left on the server: what to ask
// "evidence-body" for.
struct EvidenceBodyDescriptorDto {
  std::string field;
  std::optional<int32_t> ordinal;  // a call's ordinal, null for the event's other bodies
  int64_t bytes = 0;
  std::string ref;

  bool operator==(const EvidenceBodyDescriptorDto&) const = default;

  using R = EvidenceBodyDescriptorDto;
  static constexpr auto kJson = json::Record(
      "EvidenceBodyDescriptorDto", json::Member("field", &R::field).Required(),
      json::Member("ordinal", &R::ordinal), json::Member("bytes", &R::bytes),
      json::Member("ref", &R::ref).Required());
};

// One turn of a turn page.
struct EvidenceTurnEntryDto {
  std::string turn_ref;
  std::optional<std::string> events_ref;  // "<source>@<from>-<to>"
  std::string range_state;
  int32_t index = 0;
  int64_t start_revision = 0;
  int64_t end_revision = 0;

  bool operator==(const EvidenceTurnEntryDto&) const = default;

  using R = EvidenceTurnEntryDto;
  static constexpr auto kJson = json::Record(
      "EvidenceTurnEntryDto", json::Member("turn_ref", &R::turn_ref).Required(),
      json::Member("events_ref", &R::events_ref), json::Member("range_state", &R::range_state).Required(),
      json::Member("index", &R::index), json::Member("start_revision", &R::start_revision),
      json::Member("end_revision", &R::end_revision));
};

struct EvidenceTurnPageDto {
  std::string scope_version;
  std::string source_id;
  std::vector<EvidenceTurnEntryDto> turns;
  std::optional<std::string> next_cursor;

  bool operator==(const EvidenceTurnPageDto&) const = default;

  using R = EvidenceTurnPageDto;
  static constexpr auto kJson = json::Record(
      "EvidenceTurnPageDto", json::Member("scope_version", &R::scope_version).Required(),
      json::Member("source_id", &R::source_id).Required(), json::Member("turns", &R::turns),
      json::Member("next_cursor", &R::next_cursor));
};

// One call of a "tool_call" event. Inline arguments are kept byte for byte.
struct EvidenceCallEntryDto {
  int32_t ordinal = 0;
  std::optional<std::string> tool;
  std::optional<json::JsonElement> arguments;
  std::optional<EvidenceBodyDescriptorDto> arguments_body;
  std::optional<EvidenceBodyDescriptorDto> call_body;

  bool operator==(const EvidenceCallEntryDto&) const = default;

  using R = EvidenceCallEntryDto;
  static constexpr auto kJson = json::Record(
      "EvidenceCallEntryDto", json::Member("ordinal", &R::ordinal), json::Member("tool", &R::tool),
      json::Member("arguments", &R::arguments), json::Member("arguments_body", &R::arguments_body),
      json::Member("call_body", &R::call_body).Required());
};

// One canonical event, its large parts inline or left on the server.
struct EvidenceEventEntryDto {
  std::string ref;  // "<source>@<revision>"
  int64_t revision = 0;
  std::string event_type;
  std::string kind;
  std::optional<std::string> text;
  std::optional<EvidenceBodyDescriptorDto> text_body;
  // The first calls of the event; it may have more (`calls_total`).
  std::vector<EvidenceCallEntryDto> calls;
  std::optional<int32_t> calls_total;
  std::optional<std::string> output;
  std::optional<EvidenceBodyDescriptorDto> output_body;
  std::optional<EvidenceBodyDescriptorDto> payload_body;
  std::optional<std::string> plan_kind;
  // Kept byte for byte.
  std::optional<json::JsonElement> plan_content;

  bool operator==(const EvidenceEventEntryDto&) const = default;

  using R = EvidenceEventEntryDto;
  static constexpr auto kJson = json::Record(
      "EvidenceEventEntryDto", json::Member("ref", &R::ref).Required(), json::Member("revision", &R::revision),
      json::Member("event_type", &R::event_type).Required(), json::Member("kind", &R::kind).Required(),
      json::Member("text", &R::text), json::Member("text_body", &R::text_body), json::Member("calls", &R::calls),
      json::Member("calls_total", &R::calls_total), json::Member("output", &R::output),
      json::Member("output_body", &R::output_body), json::Member("payload_body", &R::payload_body).Required(),
      json::Member("plan_kind", &R::plan_kind), json::Member("plan_content", &R::plan_content));
};

struct EvidenceEventPageDto {
  std::string scope_version;
  std::string source_id;
  std::vector<EvidenceEventEntryDto> entries;  // ascending revisions
  std::optional<std::string> next_cursor;

  bool operator==(const EvidenceEventPageDto&) const = default;

  using R = EvidenceEventPageDto;
  static constexpr auto kJson = json::Record(
      "EvidenceEventPageDto", json::Member("scope_version", &R::scope_version).Required(),
      json::Member("source_id", &R::source_id).Required(), json::Member("entries", &R::entries),
      json::Member("next_cursor", &R::next_cursor));
};

// One chunk of a body, from the requested byte offset.
struct EvidenceBodyChunkDto {
  std::string reference;
  std::string field;
  std::optional<int32_t> ordinal;
  std::string encoding;  // readers take only "utf-8"
  std::string content;
  std::optional<int64_t> next_offset;  // null when this chunk ends the body

  bool operator==(const EvidenceBodyChunkDto&) const = default;

  using R = EvidenceBodyChunkDto;
  static constexpr auto kJson = json::Record(
      "EvidenceBodyChunkDto", json::Member("reference", &R::reference).Required(),
      json::Member("field", &R::field).Required(), json::Member("ordinal", &R::ordinal),
      json::Member("encoding", &R::encoding).Required(), json::Member("content", &R::content).Required(),
      json::Member("next_offset", &R::next_offset));
};

// The body of a failed read; readers act on the status alone.
struct EvidenceReadErrorDto {
  std::optional<std::string> code;
  std::optional<std::string> detail;

  bool operator==(const EvidenceReadErrorDto&) const = default;

  using R = EvidenceReadErrorDto;
  static constexpr auto kJson =
      json::Record("EvidenceReadErrorDto", json::Member("code", &R::code), json::Member("detail", &R::detail));
};

// One certification request: up to 64 distinct references under the held
// scope's token.
struct EvidenceCitationsRequestDto {
  std::string token;
  std::vector<std::string> refs;

  bool operator==(const EvidenceCitationsRequestDto&) const = default;
  std::string ToString() const;

  using R = EvidenceCitationsRequestDto;
  static constexpr auto kJson = json::Record("EvidenceCitationsRequestDto",
                                             json::Member("token", &R::token).Required(),
                                             json::Member("refs", &R::refs).Required());
};

// One row of a certification answer.
struct EvidenceCitationEntryDto {
  std::string ref;
  std::string state;  // "certified", or a refusal such as "refused"
  std::optional<std::string> digest;
  std::optional<std::string> code;  // "work_budget": send the reference again

  bool operator==(const EvidenceCitationEntryDto&) const = default;

  using R = EvidenceCitationEntryDto;
  static constexpr auto kJson = json::Record(
      "EvidenceCitationEntryDto", json::Member("ref", &R::ref).Required(),
      json::Member("state", &R::state).Required(), json::Member("digest", &R::digest),
      json::Member("code", &R::code));
};

// A null row stays null, so that the certification can refuse it.
struct EvidenceCitationsResponseDto {
  std::string scope_version;
  std::vector<std::optional<EvidenceCitationEntryDto>> citations;

  bool operator==(const EvidenceCitationsResponseDto&) const = default;

  using R = EvidenceCitationsResponseDto;
  static constexpr auto kJson = json::Record("EvidenceCitationsResponseDto",
                                             json::Member("scope_version", &R::scope_version).Required(),
                                             json::Member("citations", &R::citations));
};

// Records whose printed form hides a scope token: operator<< and fmt print
// their ToString(), which shows "***" for the token.
template <class T>
inline constexpr bool kHidesScopeToken = false;
template <>
inline constexpr bool kHidesScopeToken<EvidenceScopeManifestDto> = true;
template <>
inline constexpr bool kHidesScopeToken<EvidenceScopeHoldRequestDto> = true;
template <>
inline constexpr bool kHidesScopeToken<EvidenceCitationsRequestDto> = true;

template <class T>
  requires kHidesScopeToken<T>
std::ostream& operator<<(std::ostream& out, const T& record) {
  return out << record.ToString();
}

}  // namespace drav

template <class T>
  requires drav::kHidesScopeToken<T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& record, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(record.ToString(), context);
  }
};
