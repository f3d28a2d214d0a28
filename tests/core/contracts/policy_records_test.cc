#include "core/contracts/policy_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drav {
namespace {

PolicyActionV1 ShellAction() {
  return {.kind = "shell",
          .vendor = "claude",
          .command = "git status",
          .analyzed = true,
          .segments = std::vector<std::vector<std::string>>{{"git", "status"}},
          .paths = std::nullopt,
          .host = std::nullopt,
          .port = std::nullopt,
          .url = std::nullopt,
          .server = std::nullopt,
          .tool = std::nullopt,
          .raw_tool_name = "Bash",
          .raw_payload = R"({"command":"git status"})",
          .raw_payload_truncated = false,
          .justification = std::nullopt};
}

constexpr std::string_view kShellActionJson =
    R"({"kind":"shell","vendor":"claude","command":"git status","analyzed":true,"segments":[["git","status"]],)"
    R"("paths":null,"host":null,"port":null,"url":null,"server":null,"tool":null,"raw_tool_name":"Bash",)"
    R"("raw_payload":"{\u0022command\u0022:\u0022git status\u0022}","raw_payload_truncated":false,)"
    R"("justification":null})";

TEST(PolicyRecordsTest, DecisionEventIsWrittenWholeInDeclarationOrder) {
  PolicyDecisionEventV1 event{.session_id = "s1",
                              .agent_id = std::nullopt,
                              .vendor = "claude",
                              .seam = "hosted_claude_permission",
                              .snapshot_id = "unknown",
                              .engine_version = "1",
                              .evaluation_mode = "full",
                              .requested_outcome = "deny",
                              .effective_outcome = "deny",
                              .action = ShellAction(),
                              .matched_rules = {{.scope = "repo", .rule_index = 2, .outcome = "deny", .reason = "no"}},
                              .degraded = false,
                              .failure_class = std::nullopt,
                              .correlation_id = std::nullopt,
                              .correlation_ambiguous = false,
                              .decided_at = "2026-12-17T05:30:00.1234567+00:00",
                              .pending_ask_consumed = std::nullopt,
                              .fresh_outcome = std::nullopt,
                              .judge = std::nullopt};
  const std::string expected =
      R"({"session_id":"s1","agent_id":null,"vendor":"claude","seam":"hosted_claude_permission",)"
      R"("snapshot_id":"unknown","engine_version":"1","evaluation_mode":"full","requested_outcome":"deny",)"
      R"("effective_outcome":"deny","action":)" +
      std::string(kShellActionJson) +
      R"(,"matched_rules":[{"scope":"repo","rule_index":2,"outcome":"deny","reason":"no"}],"degraded":false,)"
      R"("failure_class":null,"correlation_id":null,"correlation_ambiguous":false,)"
      R"("decided_at":"2026-12-17T05:30:00.1234567\u002B00:00","pending_ask_consumed":null,"fresh_outcome":null,)"
      R"("judge":null})";
  EXPECT_EQ(json::Write(event).value(), expected);
  EXPECT_EQ(json::Read<PolicyDecisionEventV1>(expected).value(), event);

  event.matched_rules.clear();
  event.judge = PolicyJudgeConsultationV1{.consultation_id = "c1", .outcome = "deny"};
  const std::string text = json::Write(event).value();
  EXPECT_NE(text.find(R"("matched_rules":[],)"), std::string::npos);
  EXPECT_NE(text.find(R"("judge":{"consultation_id":"c1","artifact_id":null,"outcome":"deny","model_outcome":null,)"
                      R"("user_authorization":null,"clamped":null,"lineage":null,"cache":null,"failure_class":null}})"),
            std::string::npos);
  EXPECT_EQ(json::Read<PolicyDecisionEventV1>(text).value(), event);
}

TEST(PolicyRecordsTest, SnapshotUploadAndRunEventBodies) {
  PolicySnapshotUploadV1 upload{.session_id = "agent-1",
                                .snapshot_id = std::string(64, 'a'),
                                .engine_version = "1",
                                .degraded = true,
                                .degradations = {},
                                .documents = {{.scope = "user", .source_path = "/c/approvals.yaml", .content = "v"}}};
  const std::string data = R"({"session_id":"agent-1","snapshot_id":")" + std::string(64, 'a') +
                           R"(","engine_version":"1","degraded":true,"degradations":[],)"
                           R"("documents":[{"scope":"user","source_path":"/c/approvals.yaml","content":"v"}]})";
  EXPECT_EQ(json::Write(upload).value(), data);
  EXPECT_EQ(json::Read<PolicySnapshotUploadV1>(data).value(), upload);
  EXPECT_EQ(WriteRunEvent(upload).value(), R"({"event_type":"PolicySnapshotUploadV1","data":)" + data + "}");
  EXPECT_EQ(WriteRunEvent(PolicyDecisionEventV1{}).value().substr(0, 47),
            R"({"event_type":"PolicyDecisionEventV1","data":{")");
}

TEST(PolicyRecordsTest, JudgeRequestWritesNullTurnsAndSnapshotAndAnObjectForRefusals) {
  PolicyJudgeRequestV1 request{.session_id = "s",
                               .agent_id = "a",
                               .vendor = "codex",
                               .seam = "hosted_codex_permission",
                               .snapshot_id = "id",
                               .engine_version = "1",
                               .action = ShellAction(),
                               .turns = std::nullopt,
                               .refusals = {.complete = true, .source = "bridge", .entries = {}},
                               .snapshot = std::nullopt,
                               .budget_ms = 4750};
  const std::string expected =
      R"({"session_id":"s","agent_id":"a","vendor":"codex","seam":"hosted_codex_permission","snapshot_id":"id",)"
      R"("engine_version":"1","action":)" +
      std::string(kShellActionJson) +
      R"(,"turns":null,"refusals":{"complete":true,"source":"bridge","entries":[]},"snapshot":null,"budget_ms":4750})";
  EXPECT_EQ(json::Write(request).value(), expected);
  EXPECT_EQ(json::Read<PolicyJudgeRequestV1>(expected).value(), request);

  request.turns = PolicyJudgeTurnSetV1{.user_messages = {{.id = "t1", .prompt_id = std::nullopt}}, .tool_use_id = "tu"};
  request.refusals.entries.push_back({.tool_use_id = "x", .tool = "Bash", .target = "rm -rf /", .prompt_id = "p"});
  const std::string text = json::Write(request).value();
  EXPECT_NE(text.find(R"("turns":{"user_messages":[{"id":"t1","prompt_id":null}],"tool_use_id":"tu"},)"
                      R"("refusals":{"complete":true,"source":"bridge","entries":[{"tool_use_id":"x","tool":"Bash",)"
                      R"("target":"rm -rf /","prompt_id":"p"}]})"),
            std::string::npos);
  EXPECT_EQ(json::Read<PolicyJudgeRequestV1>(text).value(), request);
}

TEST(PolicyRecordsTest, ReadsTakeNullForTextsListsAndRecordsOnly) {
  // An empty object: texts empty or null, lists empty, booleans false.
  const PolicyDecisionEventV1 empty = json::Read<PolicyDecisionEventV1>("{}").value();
  EXPECT_EQ(empty, PolicyDecisionEventV1{});
  EXPECT_EQ(json::Read<PolicyDecisionEventV1>(
                R"({"session_id":null,"action":null,"matched_rules":null,"judge":null,"Degraded":true})")
                .value(),
            PolicyDecisionEventV1{});

  struct Case {
    std::string_view json;
    bool reads;
  };
  const Case cases[] = {
      {R"({"rule_index":"2"})", false},
      {R"({"rule_index":null})", false},
      {R"({"outcome":7})", false},
      {R"({"reason":null,"RULE_INDEX":"x","extra":[1,{"a":2}]})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(json::Read<PolicyMatchedRuleV1>(c.json).has_value(), c.reads) << c.json;
  EXPECT_FALSE(json::Read<PolicySnapshotUploadV1>(R"({"degraded":null})").has_value());
  EXPECT_FALSE(json::Read<PolicyActionV1>(R"({"analyzed":null})").has_value());
  EXPECT_TRUE(json::Read<PolicyActionV1>(R"({"port":null,"segments":[["a",null]]})").has_value());
}

TEST(PolicyRecordsTest, JudgeResponseKeepsTheServersWordsAndTheConsultationDropsTheRationale) {
  const PolicyJudgeResponseV1 only = json::Read<PolicyJudgeResponseV1>(R"({"outcome":"Allow","more":1})").value();
  EXPECT_EQ(only, PolicyJudgeResponseV1{.outcome = "Allow"});
  EXPECT_FALSE(json::Read<PolicyJudgeResponseV1>(R"({"outcome":1})").has_value());

  const PolicyJudgeResponseV1 full{.outcome = "deny",
                                   .model_outcome = "m",
                                   .rationale = "because",
                                   .user_authorization = "u",
                                   .clamped = "c",
                                   .lineage = "l",
                                   .cache = "hit",
                                   .failure_class = "f",
                                   .consultation_id = "id",
                                   .artifact_id = "art"};
  EXPECT_EQ(PolicyJudgeConsultationV1::Of(full), (PolicyJudgeConsultationV1{.consultation_id = "id",
                                                                             .artifact_id = "art",
                                                                             .outcome = "deny",
                                                                             .model_outcome = "m",
                                                                             .user_authorization = "u",
                                                                             .clamped = "c",
                                                                             .lineage = "l",
                                                                             .cache = "hit",
                                                                             .failure_class = "f"}));
}

}  // namespace
}  // namespace drav
