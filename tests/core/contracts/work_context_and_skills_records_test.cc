#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/contracts/canonical_batch_records.h"
#include "core/contracts/first_run_records.h"
#include "core/contracts/skills_records.h"
#include "core/contracts/work_context_records.h"
#include "core/json/json.h"
#include "tests/support/contract_fixtures.h"

namespace drav {
namespace {

using testing_support::ContractFixture;
using testing_support::GuidOf;
using testing_support::ReadsAndWritesBack;

TEST(WorkContextRecordsTest, AbsentListsReadEmptyAndANullListStaysNull) {
  auto summary = json::Read<SessionSummaryDto>(R"({"session_id":"s1","stats":{}})");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->repositories, std::vector<SessionRepositoryDto>{});
  EXPECT_EQ(summary->pull_requests, std::vector<SessionPullRequestDto>{});
  EXPECT_EQ(summary->stats->token_usage_by_model, std::vector<SessionModelTokensDto>{});
  auto nulls = json::Read<SessionSummaryDto>(R"({"session_id":"s1","repositories":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->repositories);
  EXPECT_EQ(json::Write(*nulls).value().find(R"("repositories":null,"pull_requests":[])") != std::string::npos, true);

  auto topology = json::Read<WorkItemTopologyDto>("{}");
  ASSERT_TRUE(topology);
  EXPECT_EQ(topology->cycle, "none");
  EXPECT_EQ(topology->parts, std::vector<WorkItemTopologyPartDto>{});
  EXPECT_EQ(topology->blocked_by, std::vector<WorkItemRefDto>{});
}

TEST(WorkContextRecordsTest, RequiredMembersFailTheRead) {
  struct Case {
    std::string name;
    bool read;
  };
  const std::vector<Case> cases = {
      {"summary without session_id", !!json::Read<SessionSummaryDto>(R"({"title":"t"})")},
      {"error without error", !!json::Read<WorkItemErrorDto>(R"({"message":"m"})")},
      {"repository without owner", !!json::Read<SessionRepositoryDto>(R"({"repo_hash":"h","repo_name":"n"})")},
      {"link without link_class",
       !!json::Read<WorkItemLinkDto>(R"({"kind":"k","provider":"p","value":"v","short_key":"s"})")},
      {"work item without title", !!json::Read<WorkItemDto>(R"({"work_item_id":"w"})")},
      {"key without value", !!json::Read<WorkItemKeyDto>(R"({"short_key":"s","provider":"p","kind":"k"})")},
      {"import report without repo_total", !!json::Read<ReportFirstRunImportRequest>(R"({"repos":[],"unmatched":{}})")},
      {"harness report without already_wired",
       !!json::Read<FirstRunHarnessReport>(R"({"binary_on_path":true,"config_found":false})")},
      {"relinquish without reason", !!json::Read<RelinquishFirstRunFlowRequest>("{}")},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.read) << c.name;
}

TEST(FirstRunRecordsTest, ResponsesDefaultTheirTextsAndRequestsReadWithOnlyTheirRequiredMembers) {
  auto flow = json::Read<FirstRunFlowResponse>(R"({"flow_id":"f"})");
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->step, "");
  EXPECT_FALSE(flow->steps);
  auto choice = json::Read<FirstRunAgentChoiceResponse>("{}");
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->vendor, "");
  auto create = json::Read<CreateFirstRunFlowRequest>(R"({"flow_id":"f"})");
  ASSERT_TRUE(create);
  EXPECT_EQ(*create, CreateFirstRunFlowRequest{.flow_id = "f"});
}

TEST(FirstRunRecordsTest, TheGoldenShapes) {
  const auto outcome =
      ReadsAndWritesBack<ReportFirstRunImportOutcomeRequest>("first_run_import_outcome.context.json", {});
  EXPECT_FALSE(outcome.background);
  EXPECT_FALSE(outcome.reason);
  const auto create = ReadsAndWritesBack<CreateFirstRunFlowRequest>("create_first_run_flow.context.json", {});
  ASSERT_TRUE(create.harnesses);
  EXPECT_TRUE(create.harnesses->Find("claude")->binary_on_path);
  ReadsAndWritesBack<FirstRunFlowResponse>("first_run_flow_response.context.json", {});
}

TEST(SkillsRecordsTest, ComputedMembersFollowTheStoredOnes) {
  OwnedSkillRow row;
  EXPECT_TRUE(row.Receipts().empty());
  EXPECT_FALSE(row.Document());
  SkillReceipt confirmed{"f1", SkillDocument{.slug = "one"}};
  row.confirmed = confirmed;
  EXPECT_EQ(row.Receipts(), std::vector<SkillReceipt>{confirmed});
  row.inherited = std::vector<SkillReceipt>{SkillReceipt{"f0", {}}};
  EXPECT_EQ(row.Receipts().size(), 2u);
  EXPECT_EQ(row.Document()->slug, "one");
  row.confirmed.reset();
  row.prepared = PreparedSkillWrite{{}, SkillReceipt{"f2", SkillDocument{.slug = "two"}}, {}};
  EXPECT_EQ(row.Document()->slug, "two");

  const std::vector<std::pair<OwnedSkillState, bool>> claims = {{OwnedSkillState::kReserved, false},
                                                                {OwnedSkillState::kPublished, true},
                                                                {OwnedSkillState::kUnverified, false},
                                                                {OwnedSkillState::kOwed, true},
                                                                {OwnedSkillState::kSettled, false}};
  for (auto [state, holds] : claims) {
    row.state = state;
    EXPECT_EQ(row.HoldsAClaim(), holds) << static_cast<int>(state);
  }
}

TEST(SkillsRecordsTest, TheLedgerGoldenShapeAndEnumsReadByNumber) {
  const auto ledger = ReadsAndWritesBack<SkillsLedger>("skills_ledger.context.json", {});
  ASSERT_EQ(ledger.Rows().size(), 1u);
  EXPECT_EQ(ledger.Rows()[0].state, OwnedSkillState::kPublished);
  EXPECT_EQ(ledger.Rows()[0].cause, SkillDeletionCause::kRevoked);
  EXPECT_EQ(ledger.Rows()[0].confirmed->document.doc_id, GuidOf("0f8fad5b-d9cb-469f-a165-70867728950e"));
  const std::string written = json::Write(ledger).value();
  for (std::string_view computed : {"receipts", "holds_a_claim", "rows"}) {
    EXPECT_EQ(written.find(computed), std::string::npos) << computed;
  }

  auto numbered = json::Read<OwnedSkillRow>(R"({"path":"p","root":"r","origin":1,"state":3,"cause":2})");
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->state, OwnedSkillState::kOwed);
  EXPECT_EQ(numbered->origin, SkillOrigin::kLegacy);
  EXPECT_EQ(numbered->cause, SkillDeletionCause::kRetired);

  auto empty = json::Read<SkillsLedger>(R"({"etag":"e","identity":{"account":"a","server":"s"},"exposure":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Rows().empty());
  EXPECT_NE(json::Write(*empty).value().find(R"("owned":null)"), std::string::npos);
}

TEST(SkillsRecordsTest, RequiredMembersMustBeThereAndOptionalOnesAreWrittenAsNull) {
  const std::string doc = R"("doc_id":"0f8fad5b-d9cb-469f-a165-70867728950e","slug":"s","version":1,"content_hash":"h")";
  const auto document = [](std::string_view text) { return json::Read<SkillDocument>(text).has_value(); };
  const auto entry = [](std::string_view text) { return json::Read<SkillsManifestEntry>(text).has_value(); };
  const auto item = [](std::string_view text) { return json::Read<SkillSnapshotItem>(text).has_value(); };
  const auto row = [](std::string_view text) { return json::Read<OwnedSkillRow>(text).has_value(); };
  const auto receipt = [](std::string_view text) { return json::Read<SkillReceipt>(text).has_value(); };
  EXPECT_TRUE(document("{" + doc + "}"));
  EXPECT_FALSE(document(R"({"slug":"s","version":1,"content_hash":"h"})"));
  EXPECT_TRUE(entry("{" + doc + R"(,"path":"p"})"));
  EXPECT_FALSE(entry("{" + doc + "}"));
  EXPECT_TRUE(item("{" + doc + R"(,"title":"t","body":"b"})"));
  EXPECT_FALSE(item("{" + doc + R"(,"title":"t"})"));
  EXPECT_FALSE(row(R"({"path":"p","root":"r","origin":1})"));
  EXPECT_TRUE(receipt("{\"file_hash\":\"f\",\"document\":{" + doc + "}}"));
  EXPECT_FALSE(receipt(R"({"file_hash":"f"})"));
  // A required member may still be null where its kind allows it.
  EXPECT_TRUE(row(R"({"path":null,"root":"r","origin":1,"state":0})"));

  const SkillDocument read = json::Read<SkillDocument>("{" + doc + "}").value();
  EXPECT_EQ(json::Write(read).value(), "{" + doc + R"(,"home":null,"applicability":null})");
  EXPECT_EQ(json::Write(SkillApplicability{}).value(),
            R"({"vendors":null,"platforms":null,"session_kinds":null,"flow_roles":null})");
  EXPECT_EQ(json::Write(SkillsManifest{}).value(), R"({"etag":null,"synced_at":null,"skills":null})");
}

template <class T>
void EveryTruncationReadsOrFailsCleanly(const std::string& fixture) {
  const std::string text = ContractFixture(fixture);
  ASSERT_FALSE(text.empty()) << fixture;
  for (size_t length = 0; length < text.size(); ++length) {
    auto value = json::Read<T>(std::string_view(text).substr(0, length));
    if (!value) EXPECT_NE(value.error().message.find("Path: "), std::string::npos) << fixture << " at " << length;
  }
}

TEST(CanonicalRecordFamiliesTest, EveryTruncationOfAGoldenFileReadsOrFailsCleanly) {
  EveryTruncationReadsOrFailsCleanly<CanonicalTranscriptBatch>("canonical_batch.context.json");
  EveryTruncationReadsOrFailsCleanly<CanonicalBatchEvent>("canonical_batch_event.every_member.context.json");
  EveryTruncationReadsOrFailsCleanly<CreateFirstRunFlowRequest>("create_first_run_flow.context.json");
  EveryTruncationReadsOrFailsCleanly<FirstRunFlowResponse>("first_run_flow_response.context.json");
  EveryTruncationReadsOrFailsCleanly<ReportFirstRunImportOutcomeRequest>("first_run_import_outcome.context.json");
  EveryTruncationReadsOrFailsCleanly<SkillsLedger>("skills_ledger.context.json");
}

}  // namespace
}  // namespace drav
