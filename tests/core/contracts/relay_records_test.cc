// The permission and interaction relay records and the hosted-session event
// envelope, against hand-written golden JSON.

#include "core/contracts/relay_records.h"
#include "tests/support/build_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace drav {
namespace {

std::string RelayFixture(const std::string& name) {
  std::ifstream in(std::string(DRAV_SOURCE_DIR) + "/tests/support/fixtures/contracts/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

json::JsonElement RelayRaw(std::string_view text) { return json::ParseElement(text).value(); }

TEST(AcpEventEnvelopeTest, JournalLineReadsAndWritesBackByteForByte) {
  const std::string text = RelayFixture("acp_event_envelope.journal.json");
  auto envelope = json::Read<AcpEventEnvelope>(text);
  ASSERT_TRUE(envelope) << envelope.error().message;
  EXPECT_EQ(envelope->seq, 7);
  EXPECT_EQ(envelope->tool_input_json, "{\"command\":\"ls\"}");
  EXPECT_EQ(envelope->tool_result, "a.txt\nb <c> & \xC3\xA9");
  EXPECT_TRUE(envelope->tool_is_error);
  EXPECT_EQ(envelope->context_used_tokens, 1200);
  EXPECT_EQ(envelope->context_window_tokens, std::nullopt);
  EXPECT_EQ(envelope->usage_cached_input_tokens, 0);
  EXPECT_EQ(envelope->usage_output_tokens, 9007199254740993);  // beyond a double's exact range
  EXPECT_EQ(envelope->turn_id, std::nullopt);
  ASSERT_TRUE(envelope->dispatch_id);
  EXPECT_EQ(envelope->dispatch_id->ToString(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(json::Write(*envelope).value(), text);
}

TEST(AcpEventEnvelopeTest, DefaultEnvelopeWritesTheThirtyTwoMembersOnly) {
  AcpEventEnvelope envelope;
  EXPECT_EQ(envelope.contract_version, 1);
  envelope.source_event_id = json::Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  envelope.images = std::vector<PromptImage>{PromptImage{}};
  const std::string written = json::Write(envelope).value();
  EXPECT_TRUE(written.starts_with(R"({"contract_version":1,"seq":0,"kind":"","text":null,)")) << written;
  EXPECT_TRUE(written.ends_with(R"("agent_id":null,"agent_type":null})")) << written;
  for (const char* absent : {"turn_id", "dispatch_id", "source_event_id", "images"}) {
    EXPECT_EQ(written.find(absent), std::string::npos) << absent;
  }

  envelope.turn_id = "turn-1";
  envelope.dispatch_id = envelope.source_event_id;
  EXPECT_TRUE(json::Write(envelope).value().ends_with(
      R"("agent_type":null,"turn_id":"turn-1","dispatch_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"));
}

TEST(AcpEventEnvelopeTest, ReadingDefaultsSkipsInternalMembersAndRejectsBadValues) {
  // The journal always writes contract_version; an absent one keeps the built default.
  auto minimal = json::Read<AcpEventEnvelope>(
      R"({"kind":"plan","source_event_id":"0f8fad5b-d9cb-469f-a165-70867728950e","images":[{"x":1}]})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(*minimal, (AcpEventEnvelope{.kind = "plan"}));

  // Journal names are exact; the hub's are any letter case.
  auto journal = json::Read<AcpEventEnvelope>(R"({"Seq":5})");
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->seq, 0);
  auto hub = json::Read<AcpEventEnvelope>(R"({"Seq":5})", json::HubOptions());
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->seq, 5);

  for (const char* bad : {R"({"seq":"5"})", R"({"contract_version":2147483648})", R"({"dispatch_id":"nope"})",
                          R"({"tool_is_error":null})"}) {
    auto read = json::Read<AcpEventEnvelope>(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().code, "invalid") << bad;
  }

  const std::vector<AcpEventEnvelope> empty;
  EXPECT_EQ(json::Write(empty).value(), "[]");
}

TEST(AcpOutcomeRecordsTest, AcknowledgementsAndOutcomesReadByNameOrValue) {
  auto ack = json::Read<AcpBatchAck>(R"({"accepted_seq":4,"persisted_seq":3,"expected_next_seq":2,"rejected":true})");
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (AcpBatchAck{4, 3, 2, true}));
  EXPECT_EQ(json::Write(AcpBatchAck{}).value(),
            R"({"accepted_seq":0,"persisted_seq":0,"expected_next_seq":null,"rejected":false})");

  const AcpSourceClaimOutcome claim{AcpBindOutcome::kRejected, 77, -1};
  EXPECT_EQ(json::Write(claim).value(), R"({"outcome":"Rejected","ownership_token":77,"accepted_seq":-1})");
  EXPECT_EQ(json::Read<AcpSourceClaimOutcome>(R"({"outcome":1,"ownership_token":77,"accepted_seq":-1})").value(),
            claim);
  EXPECT_FALSE(json::Read<AcpSourceClaimOutcome>(R"({"outcome":"Unbound"})"));

  EXPECT_EQ(json::Read<AcpLaunchConfirmOutcome>(R"("AlreadyConfirmed")").value(),
            AcpLaunchConfirmOutcome::kAlreadyConfirmed);
  EXPECT_EQ(json::Read<AcpLaunchConfirmOutcome>("3").value(), AcpLaunchConfirmOutcome::kNotFound);
  EXPECT_EQ(json::Write(AcpLaunchConfirmOutcome::kSuperseded).value(), R"("Superseded")");
}

TEST(PermissionRelayRecordsTest, RawValuesSurviveAndAbsentOnesWriteAsNull) {
  const std::string request_text =
      R"({"session_id":"s-1","tool_name":"Bash","tool_input":"just a string","suggestions":null})";
  auto request = json::Read<HostedPermissionRequest>(request_text);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->tool_input, RelayRaw(R"("just a string")"));
  EXPECT_EQ(request->suggestions, std::nullopt);
  EXPECT_EQ(json::Write(*request).value(), request_text);

  // Raw JSON keeps its number digits and member order.
  const std::string decision_text =
      R"({"behavior":"allow","apply_permissions":[{"type":"addRules","rules":[{"toolName":"Bash"}],"n":1.50}],"updated_input":null,"message":null})";
  auto decision = json::Read<PermissionDecision>(decision_text);
  ASSERT_TRUE(decision);
  EXPECT_EQ(json::Write(*decision).value(), decision_text);
  EXPECT_EQ(json::Write(PermissionDecision{.behavior = "deny"}).value(),
            R"({"behavior":"deny","apply_permissions":null,"updated_input":null,"message":null})");

  auto resolution = json::Read<PermissionResolution>(R"({"request_id":"r-1"})", json::HubOptions());
  ASSERT_TRUE(resolution);
  EXPECT_EQ(*resolution, (PermissionResolution{.request_id = "r-1"}));
  EXPECT_TRUE(resolution->decision.behavior.empty());
  EXPECT_EQ(json::Write(*resolution).value(),
            R"({"request_id":"r-1","decision":{"behavior":"","apply_permissions":null,"updated_input":null,"message":null}})");
}

TEST(PermissionRelayRecordsTest, RawValuesReadBackEqualAfterReEscaping) {
  auto first = json::Read<PermissionResolution>(
      R"({"request_id":"r","decision":{"behavior":"allow","updated_input":{"p":"\u00e9\u002B<"}}})", json::HubOptions());
  ASSERT_TRUE(first);
  auto second = json::Read<PermissionResolution>(json::Write(*first, json::HubOptions()).value(), json::HubOptions());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST(PermissionRelayRecordsTest, SettlementDropsTheMessageAndNullsTheOptions) {
  const PermissionDecision decision{.behavior = "allow",
                                    .apply_permissions = RelayRaw(R"([{"mode":"acceptEdits"}])"),
                                    .updated_input = RelayRaw(R"({"command":"ls"})"),
                                    .message = "not sent"};
  const auto settlement = MakePermissionSettlement("s-1", "r-1", decision, "terminal");
  EXPECT_EQ(json::Write(settlement).value(),
            R"({"session_id":"s-1","request_id":"r-1","behavior":"allow","apply_permissions":[{"mode":"acceptEdits"}],)"
            R"("updated_input":{"command":"ls"},"selected_option_id":null,"selected_option_label":null,"settled_by":"terminal"})");
}

TEST(AcpInteractionRecordsTest, RequestsAndNoticesWriteEveryMember) {
  const AcpInteractionRequest request{
      .agent_id = "a-1",
      .acp_session_id = "acp-1",
      .kind = "permission",
      .tool_name = "Write <file>",
      .tool_call_id = "call-1",
      .options = std::vector<AcpInteractionOption>{{"o1", "Allow", std::nullopt, "allow_once"}},
  };
  EXPECT_EQ(json::Write(request, json::HubOptions()).value(),
            R"({"agent_id":"a-1","acp_session_id":"acp-1","kind":"permission","tool_name":"Write <file>",)"
            R"("tool_input":null,"tool_call_id":"call-1","prompt":null,"options":[{"option_id":"o1","label":"Allow",)"
            R"("description":null,"kind":"allow_once"}],"is_multi_select":false,"requested_schema":null,)"
            R"("min_selections":null,"max_selections":null})");

  const AcpAutoApprovalNotice notice{"a-1", "acp-1", std::nullopt, "read", "read-only", std::nullopt};
  EXPECT_EQ(json::Write(notice).value(),
            R"({"agent_id":"a-1","acp_session_id":"acp-1","tool_name":null,"tool_kind":"read","preset":"read-only","tool_call_id":null})");

  auto resolution = json::Read<AcpInteractionResolution>(
      R"({"request_id":"r-2","decision":{"outcome":"answered","selected_option_ids":["a","b"],"selected_index":1}})");
  ASSERT_TRUE(resolution);
  EXPECT_EQ(resolution->decision.selected_option_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(resolution->decision.selected_option_labels, std::nullopt);
  EXPECT_EQ(resolution->decision.selected_index, 1);
}

TEST(AcpInteractionRecordsTest, PermissionDecisionSelectsAnOfferedOptionOrCancels) {
  const std::vector<AcpInteractionOption> offered{{"yes", "Allow", std::nullopt, "allow_once"},
                                                  {"always", "Always", std::nullopt, "allow_always"},
                                                  {"never", "Never", std::nullopt, "reject_always"},
                                                  {"no", "Deny", std::nullopt, "reject_once"}};
  struct Case {
    std::string outcome;
    std::optional<std::string> selected;
    const char* expected;  // option id, or null for "cancelled"
  };
  const Case cases[] = {
      {"allow_once", "yes", "yes"},       {"allow", "always", "always"}, {"answered", "never", "never"},
      {"allow_once", "missing", nullptr}, {"allow_always", std::nullopt, nullptr},
      {"deny", std::nullopt, "no"},       {"cancel", "yes", nullptr},   {"", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    const auto* chosen = SelectPermissionOption({.outcome = c.outcome, .selected_option_id = c.selected}, offered);
    if (c.expected == nullptr) {
      EXPECT_EQ(chosen, nullptr) << c.outcome;
    } else {
      ASSERT_NE(chosen, nullptr) << c.outcome;
      EXPECT_EQ(chosen->option_id, c.expected) << c.outcome;
    }
  }
}

}  // namespace
}  // namespace drav
