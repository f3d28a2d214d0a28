/*
 * Describes policy traffic as plain value structs, each pairing its members with a compile-time
 * kJson table that fixes the names and order on the wire. An action is described once, in
 * PolicyActionV1, and that type is embedded both in the request to the judge and in the event that
 * reports the decision. The judge's response is cut down by PolicyJudgeConsultationV1::Of and the
 * result can be hung on that event as its judge member. A snapshot upload goes out as a run event
 * of its own or nested in a judge request, and snapshot_id is the key that ties decisions and
 * requests to it.
 */
#pragma once

// The version-1 records in which the daemon tells the server what its
// approval policy decided and which policy documents were in force, and the
// records of a consultation of the server's policy judge. Every member is
// always written (null as null, in declaration order); on read no member is
// required, null is taken for texts, records and lists, never for a boolean
// or a plain integer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

// A single flat record serves all kinds of action. Nothing in the type ties the kind to the
// optionals that are set, so code that reads a member has to test it first, whatever the kind
// says.
struct PolicyActionV1 {
  // "shell", "file_edit", "file_read", "network", "mcp_tool" or "other".
  std::string kind;
  std::string vendor;
  std::optional<std::string> command;
  // A plain flag beside segments, since a null list does not by itself say why it is null. As an
  // example of the shape below, a command with the two segments "git add ." and "git push" gives
  // [["git","add","."],["git","push"]].
  bool analyzed = false;
  // One argument vector per segment of an analysed shell command.
  std::optional<std::vector<std::vector<std::string>>> segments;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::string> host;
  // Null means no port was given, which is a different value from 0.
  std::optional<int32_t> port;
  std::optional<std::string> url;
  std::optional<std::string> server;
  std::optional<std::string> tool;
  std::optional<std::string> raw_tool_name;
  // At most kMaxRawPayloadBytes UTF-8 bytes.
  std::optional<std::string> raw_payload;
  // Needed because length alone cannot tell a payload that just fits the limit from one that was
  // cut down to it. Whoever cuts raw_payload has to set this as well; the record does not derive
  // it.
  bool raw_payload_truncated = false;
  std::optional<std::string> justification;

  // Counted in encoded bytes, not characters: 6,000 characters of three bytes each are 18,000
  // bytes and too long, and the longest whole-character cut keeps 5,461 of them, 16,383 bytes. The
  // struct does not enforce the limit, so the code that fills raw_payload must. As a static
  // constant it is no part of the wire record.
  static constexpr size_t kMaxRawPayloadBytes = 16'384;

  // Compares member by member, so a null text and an empty text make two actions unequal.
  bool operator==(const PolicyActionV1&) const = default;
  using R = PolicyActionV1;
  // The table has to be kept in step with the declarations above by hand. A member left out here
  // would still take part in operator== but would be neither written nor read, and a changed
  // string changes the wire format even if the C++ name stays.
  static constexpr auto kJson = json::Record(
      "PolicyActionV1", json::Member("kind", &R::kind), json::Member("vendor", &R::vendor),
      json::Member("command", &R::command), json::Member("analyzed", &R::analyzed),
      json::Member("segments", &R::segments), json::Member("paths", &R::paths), json::Member("host", &R::host),
      json::Member("port", &R::port), json::Member("url", &R::url), json::Member("server", &R::server),
      json::Member("tool", &R::tool), json::Member("raw_tool_name", &R::raw_tool_name),
      json::Member("raw_payload", &R::raw_payload), json::Member("raw_payload_truncated", &R::raw_payload_truncated),
      json::Member("justification", &R::justification));
};

struct PolicyMatchedRuleV1 {
  // "org", "team", "project", "repo" or "user".
  std::string scope;
  // Reads as 0 when the member is absent, so a 0 from the wire does not prove that an index was
  // sent.
  int32_t rule_index = 0;
  // "allow", "ask" or "deny".
  std::string outcome;
  std::optional<std::string> reason;

  bool operator==(const PolicyMatchedRuleV1&) const = default;
  using R = PolicyMatchedRuleV1;
  static constexpr auto kJson =
      json::Record("PolicyMatchedRuleV1", json::Member("scope", &R::scope), json::Member("rule_index", &R::rule_index),
                   json::Member("outcome", &R::outcome), json::Member("reason", &R::reason));
};

// Declared ahead because Of takes the response by reference, for which an incomplete type is
// enough. The body of Of needs the full type and therefore stands at the end of the header.
struct PolicyJudgeResponseV1;

// What a decision keeps of the judge's answer: everything but the rationale,
// as the server wrote it.
struct PolicyJudgeConsultationV1 {
  std::optional<std::string> consultation_id;
  std::optional<std::string> artifact_id;
  std::optional<std::string> outcome;
  std::optional<std::string> model_outcome;
  std::optional<std::string> user_authorization;
  std::optional<std::string> clamped;
  std::optional<std::string> lineage;
  std::optional<std::string> cache;
  std::optional<std::string> failure_class;

  // Copies nine of the response's ten members without interpreting them; nulls stay null.
  static PolicyJudgeConsultationV1 Of(const PolicyJudgeResponseV1& response);

  bool operator==(const PolicyJudgeConsultationV1&) const = default;
  using R = PolicyJudgeConsultationV1;
  static constexpr auto kJson = json::Record(
      "PolicyJudgeConsultationV1", json::Member("consultation_id", &R::consultation_id),
      json::Member("artifact_id", &R::artifact_id), json::Member("outcome", &R::outcome),
      json::Member("model_outcome", &R::model_outcome), json::Member("user_authorization", &R::user_authorization),
      json::Member("clamped", &R::clamped), json::Member("lineage", &R::lineage), json::Member("cache", &R::cache),
      json::Member("failure_class", &R::failure_class));
};

// One decided action as reported to the server. The outcomes are free texts with no enum behind
// them, so the codec will not catch a misspelt word; the code that fills them is responsible for
// the vocabulary.
struct PolicyDecisionEventV1 {
  std::string session_id;
  std::optional<std::string> agent_id;
  std::string vendor;
  std::string seam;
  // "unknown" when no snapshot was used.
  std::string snapshot_id;
  std::string engine_version;
  // "full" or "tighten_only".
  std::string evaluation_mode;
  // Requested and effective outcome are separate members and both are written, even when they are
  // equal.
  std::string requested_outcome;
  std::string effective_outcome;
  PolicyActionV1 action;
  // Not optional, so a decision without a matching rule writes [], whereas the action's segments
  // and paths can write null.
  std::vector<PolicyMatchedRuleV1> matched_rules;
  bool degraded = false;
  std::optional<std::string> failure_class;
  std::optional<std::string> correlation_id;
  bool correlation_ambiguous = false;
  // FormatRoundTripUtc.
  std::string decided_at;
  // Has three states. Being optional, it may be null on the wire, unlike degraded or
  // correlation_ambiguous, which must be true or false when present.
  std::optional<bool> pending_ask_consumed;
  std::optional<std::string> fresh_outcome;
  // Null when no consultation is attached. That differs from a consultation whose nine members are
  // all null, which is written as an object.
  std::optional<PolicyJudgeConsultationV1> judge;

  bool operator==(const PolicyDecisionEventV1&) const = default;
  using R = PolicyDecisionEventV1;
  static constexpr auto kJson = json::Record(
      "PolicyDecisionEventV1", json::Member("session_id", &R::session_id), json::Member("agent_id", &R::agent_id),
      json::Member("vendor", &R::vendor), json::Member("seam", &R::seam), json::Member("snapshot_id", &R::snapshot_id),
      json::Member("engine_version", &R::engine_version), json::Member("evaluation_mode", &R::evaluation_mode),
      json::Member("requested_outcome", &R::requested_outcome),
      json::Member("effective_outcome", &R::effective_outcome), json::Member("action", &R::action),
      json::Member("matched_rules", &R::matched_rules), json::Member("degraded", &R::degraded),
      json::Member("failure_class", &R::failure_class), json::Member("correlation_id", &R::correlation_id),
      json::Member("correlation_ambiguous", &R::correlation_ambiguous), json::Member("decided_at", &R::decided_at),
      json::Member("pending_ask_consumed", &R::pending_ask_consumed),
      json::Member("fresh_outcome", &R::fresh_outcome), json::Member("judge", &R::judge));
};

// Carries the document's text along with its path, so the upload can be read without access to the
// file.
struct PolicySnapshotDocV1 {
  // The scope's name in lower case.
  std::string scope;
  std::string source_path;
  std::string content;

  bool operator==(const PolicySnapshotDocV1&) const = default;
  using R = PolicySnapshotDocV1;
  static constexpr auto kJson =
      json::Record("PolicySnapshotDocV1", json::Member("scope", &R::scope),
                   json::Member("source_path", &R::source_path), json::Member("content", &R::content));
};

struct PolicySnapshotUploadV1 {
  std::string session_id;
  std::string snapshot_id;
  std::string engine_version;
  // The flag and the list of degradations are independent members. Neither is computed from the
  // other, so the builder has to set both consistently.
  bool degraded = false;
  std::vector<std::string> degradations;
  std::vector<PolicySnapshotDocV1> documents;

  bool operator==(const PolicySnapshotUploadV1&) const = default;
  using R = PolicySnapshotUploadV1;
  static constexpr auto kJson = json::Record(
      "PolicySnapshotUploadV1", json::Member("session_id", &R::session_id),
      json::Member("snapshot_id", &R::snapshot_id), json::Member("engine_version", &R::engine_version),
      json::Member("degraded", &R::degraded), json::Member("degradations", &R::degradations),
      json::Member("documents", &R::documents));
};

struct PolicyJudgeDeclaredTurnV1 {
  std::string id;
  std::optional<std::string> prompt_id;

  bool operator==(const PolicyJudgeDeclaredTurnV1&) const = default;
  using R = PolicyJudgeDeclaredTurnV1;
  static constexpr auto kJson = json::Record("PolicyJudgeDeclaredTurnV1", json::Member("id", &R::id),
                                             json::Member("prompt_id", &R::prompt_id));
};

// An empty user_messages list is still a turn set; the absence of any declared turns record is
// expressed one level up, by a null turns in the request.
struct PolicyJudgeTurnSetV1 {
  std::vector<PolicyJudgeDeclaredTurnV1> user_messages;
  std::optional<std::string> tool_use_id;

  bool operator==(const PolicyJudgeTurnSetV1&) const = default;
  using R = PolicyJudgeTurnSetV1;
  static constexpr auto kJson = json::Record("PolicyJudgeTurnSetV1", json::Member("user_messages", &R::user_messages),
                                             json::Member("tool_use_id", &R::tool_use_id));
};

struct PolicyJudgeDeclaredRefusalV1 {
  std::string tool_use_id;
  // "unknown" when the tool's name was blank.
  std::string tool;
  // PolicyJudgeTarget::Of.
  std::string target;
  std::optional<std::string> prompt_id;

  bool operator==(const PolicyJudgeDeclaredRefusalV1&) const = default;
  using R = PolicyJudgeDeclaredRefusalV1;
  static constexpr auto kJson = json::Record(
      "PolicyJudgeDeclaredRefusalV1", json::Member("tool_use_id", &R::tool_use_id), json::Member("tool", &R::tool),
      json::Member("target", &R::target), json::Member("prompt_id", &R::prompt_id));
};

struct PolicyJudgeRefusalsV1 {
  // The list holds every refusal of the session.
  bool complete = false;
  // "transcript" or "bridge".
  std::string source;
  // Read this together with complete. An empty list with complete true says the session had no
  // refusals; with complete false it only says that none are listed. The default is false, so a
  // default-built record, or one read without the flag, never claims completeness.
  std::vector<PolicyJudgeDeclaredRefusalV1> entries;

  bool operator==(const PolicyJudgeRefusalsV1&) const = default;
  using R = PolicyJudgeRefusalsV1;
  static constexpr auto kJson = json::Record("PolicyJudgeRefusalsV1", json::Member("complete", &R::complete),
                                             json::Member("source", &R::source), json::Member("entries", &R::entries));
};

// One consultation of the judge. The action is held by value, so the request stays valid after the
// action it was built from is gone.
struct PolicyJudgeRequestV1 {
  std::string session_id;
  std::optional<std::string> agent_id;
  std::string vendor;
  std::string seam;
  std::string snapshot_id;
  std::string engine_version;
  PolicyActionV1 action;
  std::optional<PolicyJudgeTurnSetV1> turns;
  // Always an object, even with nothing to declare: the default writes
  // {"complete":false,"source":"","entries":[]}.
  PolicyJudgeRefusalsV1 refusals;
  // Null when the documents are not sent along; snapshot_id above still names the snapshot.
  std::optional<PolicySnapshotUploadV1> snapshot;
  // Milliseconds. It reads as 0 when absent, so 0 cannot be told from an unset budget.
  int32_t budget_ms = 0;

  bool operator==(const PolicyJudgeRequestV1&) const = default;
  using R = PolicyJudgeRequestV1;
  static constexpr auto kJson = json::Record(
      "PolicyJudgeRequestV1", json::Member("session_id", &R::session_id), json::Member("agent_id", &R::agent_id),
      json::Member("vendor", &R::vendor), json::Member("seam", &R::seam), json::Member("snapshot_id", &R::snapshot_id),
      json::Member("engine_version", &R::engine_version), json::Member("action", &R::action),
      json::Member("turns", &R::turns), json::Member("refusals", &R::refusals), json::Member("snapshot", &R::snapshot),
      json::Member("budget_ms", &R::budget_ms));
};

// The judge's answer; every text is the server's.
struct PolicyJudgeResponseV1 {
  // "allow", "ask", "deny" or "uncertain"; anything else is malformed.
  std::optional<std::string> outcome;
  std::optional<std::string> model_outcome;
  // The one member Of drops, so this text does not reach the decision event through the judge
  // member.
  std::optional<std::string> rationale;
  std::optional<std::string> user_authorization;
  std::optional<std::string> clamped;
  std::optional<std::string> lineage;
  std::optional<std::string> cache;
  std::optional<std::string> failure_class;
  std::optional<std::string> consultation_id;
  std::optional<std::string> artifact_id;

  bool operator==(const PolicyJudgeResponseV1&) const = default;
  using R = PolicyJudgeResponseV1;
  static constexpr auto kJson = json::Record(
      "PolicyJudgeResponseV1", json::Member("outcome", &R::outcome), json::Member("model_outcome", &R::model_outcome),
      json::Member("rationale", &R::rationale), json::Member("user_authorization", &R::user_authorization),
      json::Member("clamped", &R::clamped), json::Member("lineage", &R::lineage), json::Member("cache", &R::cache),
      json::Member("failure_class", &R::failure_class), json::Member("consultation_id", &R::consultation_id),
      json::Member("artifact_id", &R::artifact_id));
};

// Copies by name because the two records declare their members in different orders: here the ids
// come first, in the response last. Designated initialisers must follow the declaration order of
// PolicyJudgeConsultationV1, so reordering that struct means reordering this list, and a member
// added there but not named here silently stays null. It is inline because the definition sits in
// a header.
inline PolicyJudgeConsultationV1 PolicyJudgeConsultationV1::Of(const PolicyJudgeResponseV1& response) {
  return {.consultation_id = response.consultation_id,
          .artifact_id = response.artifact_id,
          .outcome = response.outcome,
          .model_outcome = response.model_outcome,
          .user_authorization = response.user_authorization,
          .clamped = response.clamped,
          .lineage = response.lineage,
          .cache = response.cache,
          .failure_class = response.failure_class};
}

// The HTTP bodies of the two policy run events, as WriteRunEvent writes the
// others: {"event_type":"<record>","data":{...}}.
Result<std::string> WriteRunEvent(const PolicyDecisionEventV1& event);
// The argument's type picks the overload. The body comes back in a Result, so a caller has to
// check for failure before sending it.
Result<std::string> WriteRunEvent(const PolicySnapshotUploadV1& event);

}  // namespace drav
