/*
 * Converts policy objects into the records sent to the server, mostly by copying fields and
 * turning enumerators into fixed lower-case names. An action's command, words, URL and payload go
 * through the redactor on the way. Decision assembles an event from parts its caller has already
 * converted, adding the snapshot's id and state and the current time. The functions keep no state
 * between calls.
 */
#include "core/policy/policy_wire.h"

#include <stdexcept>

#include "core/base/round_trip_time.h"
#include "core/base/utf8.h"

namespace drav {

namespace {

// These names are lower case, unlike the member names ("Org", "User") used in state files and in
// the snapshot id, so the two sets must not be mixed.
std::string ScopeWireName(PolicyScope scope) {
  switch (scope) {
    case PolicyScope::kOrg: return "org";
    case PolicyScope::kTeam: return "team";
    case PolicyScope::kProject: return "project";
    case PolicyScope::kRepo: return "repo";
    case PolicyScope::kUser: return "user";
  }
  // Reached only by a value outside the enumerators. With no default label above, a compiler can
  // warn when a new scope lacks a case.
  throw std::out_of_range("scope");
}

std::string RuleOutcomeWireName(RuleOutcome outcome) {
  switch (outcome) {
    case RuleOutcome::kAllow: return "allow";
    case RuleOutcome::kAsk: return "ask";
    case RuleOutcome::kDeny: return "deny";
  }
  throw std::out_of_range("outcome");
}

std::optional<std::string> RedactedText(const std::optional<std::string>& text, const ILineRedactor& redactor) {
  // None stays none, so the receiver can tell an absent text from an empty one.
  if (!text) return std::nullopt;
  return redactor.Redact(*text);
}

}  // namespace

std::string PolicyWire::KindName(ActionKind kind) {
  switch (kind) {
    case ActionKind::kShell: return "shell";
    case ActionKind::kFileEdit: return "file_edit";
    case ActionKind::kFileRead: return "file_read";
    case ActionKind::kNetwork: return "network";
    case ActionKind::kMcpTool: return "mcp_tool";
    case ActionKind::kOther: return "other";
  }
  throw std::out_of_range("kind");
}

std::string PolicyWire::TruncateToUtf8Bytes(std::string_view text, size_t max_bytes, bool& cut) {
  cut = text.size() > max_bytes;
  if (!cut) return std::string(text);
  // The end is that of the whole text, not of the limit, so a character crossing the limit is
  // measured in full and then dropped whole. For "aé" (3 bytes) and a limit of 2, "a" is kept, é
  // would reach 3, and the result is "a" with cut set.
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  size_t kept = 0;
  while (kept < text.size()) {
    size_t length = json::Utf8SequenceLength(begin + kept, end);
    // Counting an invalid byte as one also keeps the loop moving.
    if (length == 0) length = 1;
    if (kept + length > max_bytes) break;
    kept += length;
  }
  return std::string(text.substr(0, kept));
}

PolicyActionV1 PolicyWire::ToWire(const CanonicalAction& action, const ILineRedactor& redactor) {
  PolicyActionV1 wire;
  wire.kind = KindName(action.kind);
  wire.vendor = action.vendor.value_or("");
  wire.command = RedactedText(action.command, redactor);
  wire.analyzed = action.analyzed;
  // Other actions leave segments unset, whereas an analysed shell action sets the list even if it
  // is empty.
  if (action.kind == ActionKind::kShell && action.analyzed) {
    auto& segments = wire.segments.emplace();
    segments.reserve(action.segments.size());
    for (const ShellSegment& segment : action.segments) {
      auto& words = segments.emplace_back();
      words.reserve(segment.argv.size());
      // The words repeat text from the command, so redacting the command alone would still send
      // the same secret here.
      for (const std::string& word : segment.argv) words.push_back(redactor.Redact(word));
    }
  }
  if (!action.paths.empty()) wire.paths = action.paths;
  wire.host = action.host;
  wire.port = action.port;
  wire.url = RedactedText(action.url, redactor);
  wire.server = action.server;
  wire.tool = action.tool;
  wire.raw_tool_name = action.raw_tool_name;
  if (action.raw_payload_json) {
    // Redaction comes first because a secret split by the cut might no longer be recognised. The
    // limit therefore applies to the redacted text, and the last argument records whether that
    // text was cut.
    wire.raw_payload = TruncateToUtf8Bytes(redactor.Redact(*action.raw_payload_json),
                                           PolicyActionV1::kMaxRawPayloadBytes, wire.raw_payload_truncated);
  }
  wire.justification = action.justification;
  return wire;
}

std::vector<PolicyMatchedRuleV1> PolicyWire::ToWire(const std::vector<MatchedRuleRef>& rules) {
  std::vector<PolicyMatchedRuleV1> wire;
  wire.reserve(rules.size());
  for (const MatchedRuleRef& rule : rules) {
    wire.push_back({.scope = ScopeWireName(rule.scope),
                    .rule_index = rule.rule_index,
                    .outcome = RuleOutcomeWireName(rule.outcome),
                    .reason = rule.reason});
  }
  return wire;
}

PolicySnapshotUploadV1 PolicyWire::ToUpload(std::string session_id, const PolicySnapshot& snapshot) {
  // The engine version is PolicyWire's own constant, separate from the one that
  // PolicySnapshotBuilder hashes into the id.
  PolicySnapshotUploadV1 upload{.session_id = std::move(session_id),
                                .snapshot_id = snapshot.id,
                                .engine_version = std::string(kEngineVersion),
                                .degraded = snapshot.degraded,
                                .degradations = snapshot.degradations,
                                .documents = {}};
  upload.documents.reserve(snapshot.documents.size());
  for (const PolicyScopeDocument& document : snapshot.documents) {
    upload.documents.push_back(
        {.scope = ScopeWireName(document.scope), .source_path = document.source_path, .content = document.content});
  }
  return upload;
}

PolicyWire::OutcomeTexts PolicyWire::TextsOf(PolicyOutcome outcome) {
  switch (outcome) {
    case PolicyOutcome::kAllow:
      return {"allow", "allow"};
    case PolicyOutcome::kAsk:
      // The only pair whose texts differ: the request was to ask, and the effect is that the call
      // is parked.
      return {"ask", "parked"};
    case PolicyOutcome::kDeny:
      return {"deny", "deny"};
    case PolicyOutcome::kNone:
      break;
  }
  return {"pass_through", "pass_through"};
}

PolicyDecisionEventV1 PolicyWire::Decision(PolicyDecisionArgs args, const Clock& clock) {
  // The arguments are taken by value, so their strings are moved out. The snapshot is only pointed
  // to and must live until this returns; its id is copied.
  return {.session_id = std::move(args.session_id),
          .agent_id = std::move(args.agent_id),
          .vendor = std::move(args.vendor),
          .seam = std::move(args.seam),
          .snapshot_id = args.snapshot ? args.snapshot->id : std::string(kUnknownSnapshot),
          .engine_version = std::string(kEngineVersion),
          .evaluation_mode = args.tighten_only ? "tighten_only" : "full",
          .requested_outcome = std::move(args.requested_outcome),
          .effective_outcome = std::move(args.effective_outcome),
          .action = std::move(args.action),
          .matched_rules = std::move(args.matched_rules),
          .degraded = args.snapshot && args.snapshot->degraded,
          .failure_class = std::move(args.failure_class),
          .correlation_id = std::move(args.correlation_id),
          .correlation_ambiguous = args.correlation_ambiguous,
          .decided_at = FormatRoundTripUtc(clock.UtcNow()),
          .pending_ask_consumed = args.pending_ask_consumed,
          .fresh_outcome = std::move(args.fresh_outcome),
          .judge = std::move(args.judge)};
}

}  // namespace drav
