/*
 * Reads JSON text into the work context, first run, skills and canonical batch records and checks
 * what comes out, what is written back and how a bad read fails. Short inline texts pin defaults,
 * nulls and required members, while the golden fixtures go through ReadsAndWritesBack, which
 * returns the record for closer checks. ReadFailure and MissingMember produce the actual and the
 * expected side of the failure table. The last test cuts golden files short at each length to see
 * that the reader either succeeds or reports a position.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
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
using testing_support::At;
using testing_support::GuidOf;
using testing_support::ReadsAndWritesBack;
using testing_support::Written;

TEST(WorkContextRecordsTest, AbsentListsReadEmptyAndANullListStaysNull) {
  // The stats object is given but empty, so stats-> has something to read and the token list
  // inside it is the absent member under test.
  auto summary = json::Read<SessionSummaryDto>(R"({"session_id":"s1","stats":{}})");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->repositories, std::vector<SessionRepositoryDto>{});
  EXPECT_EQ(summary->pull_requests, std::vector<SessionPullRequestDto>{});
  EXPECT_EQ(summary->stats->token_usage_by_model, std::vector<SessionModelTokensDto>{});
  // An explicit null is kept apart from an absent list: it leaves repositories without a value,
  // where leaving the member out gives an empty list.
  auto nulls = json::Read<SessionSummaryDto>(R"({"session_id":"s1","repositories":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->repositories);
  // The searched text spans two neighbouring members, so it pins their order as well as their
  // values: the null list is written as null, and the absent one beside it as [].
  EXPECT_EQ(json::Write(*nulls).value().find(R"("repositories":null,"pull_requests":[])") != std::string::npos, true);

  auto topology = json::Read<WorkItemTopologyDto>("{}");
  ASSERT_TRUE(topology);
  EXPECT_EQ(topology->cycle, "none");
  EXPECT_EQ(topology->parts, std::vector<WorkItemTopologyPartDto>{});
  EXPECT_EQ(topology->blocked_by, std::vector<WorkItemRefDto>{});
}

// What the read's failure says, without the position; "" when the text reads.
template <class T>
std::string ReadFailure(std::string_view text) {
  auto value = json::Read<T>(text);
  if (value) return "";
  const std::string& message = value.error().message;
  // Cuts from the space before "Path: ", so a message ending in "'title'. Path: ..." becomes one
  // ending in "'title'.", which is where MissingMember ends too. If the marker is not there, find
  // gives npos and substr keeps the whole message.
  return message.substr(0, message.find(" Path: "));
}

// Rebuilds the reader's message word for word, with the record's type name and a single member.
// The expected text closes right after that one name, so a case has to supply the type's other
// required members for its message to match.
std::string MissingMember(std::string_view type, std::string_view member) {
  return "JSON deserialization for type '" + std::string(type) + "' was missing required properties including: '" +
         std::string(member) + "'.";
}

TEST(WorkContextRecordsTest, RequiredMembersFailTheReadAndNothingElseIsRequired) {
  // Both strings are filled in while the table is built, so all the reads have already run when
  // the loop at the end compares them.
  struct Case {
    std::string name;
    std::string failure;
    std::string expected;
  };
  // Only the member, without braces: the raw string's own parentheses are not part of the text.
  // The cases wrap it as "{" + doc + "}" to make a whole object.
  const std::string doc = R"("doc_id":"0f8fad5b-d9cb-469f-a165-70867728950e")";
  const std::vector<Case> cases = {
      {"summary without session_id", ReadFailure<SessionSummaryDto>(R"({"title":"t"})"),
       MissingMember("SessionSummaryDto", "session_id")},
      {"error without error", ReadFailure<WorkItemErrorDto>(R"({"message":"m"})"),
       MissingMember("WorkItemErrorDto", "error")},
      {"repository without owner", ReadFailure<SessionRepositoryDto>(R"({"repo_hash":"h","repo_name":"n"})"),
       MissingMember("SessionRepositoryDto", "owner")},
      {"pull request without repo_name", ReadFailure<SessionPullRequestDto>(R"({"repo_hash":"h","owner":"o"})"),
       MissingMember("SessionPullRequestDto", "repo_name")},
      {"link without link_class",
       ReadFailure<WorkItemLinkDto>(R"({"kind":"k","provider":"p","value":"v","short_key":"s"})"),
       MissingMember("WorkItemLinkDto", "link_class")},
      {"work item without title", ReadFailure<WorkItemDto>(R"({"work_item_id":"w"})"),
       MissingMember("WorkItemDto", "title")},
      {"key without value", ReadFailure<WorkItemKeyDto>(R"({"short_key":"s","provider":"p","kind":"k"})"),
       MissingMember("WorkItemKeyDto", "value")},
      {"state without kind", ReadFailure<WorkItemStateDto>(R"({"settled_at":null})"),
       MissingMember("WorkItemStateDto", "kind")},
      {"part without work_item_id", ReadFailure<WorkItemPartDto>(R"({"title":"t"})"),
       MissingMember("WorkItemPartDto", "work_item_id")},
      {"contributor without user_id", ReadFailure<WorkItemContributorDto>("{}"),
       MissingMember("WorkItemContributorDto", "user_id")},
      {"topology part without title", ReadFailure<WorkItemTopologyPartDto>(R"({"work_item_id":"w"})"),
       MissingMember("WorkItemTopologyPartDto", "title")},
      {"reference without work_item_id", ReadFailure<WorkItemRefDto>(R"({"title":"t"})"),
       MissingMember("WorkItemRefDto", "work_item_id")},
      {"assignment without label", ReadFailure<SessionWorkItemAssignmentDto>(R"({"work_item_id":"w"})"),
       MissingMember("SessionWorkItemAssignmentDto", "label")},
      {"viewer without user_id", ReadFailure<ViewerIdentityDto>(R"({"ids":[]})"),
       MissingMember("ViewerIdentityDto", "user_id")},
      {"work item with only its required members", ReadFailure<WorkItemDto>(R"({"work_item_id":"w","title":"t"})"),
       ""},
      {"stats from {}", ReadFailure<SessionStatsDto>("{}"), ""},
      {"model tokens from {}", ReadFailure<SessionModelTokensDto>("{}"), ""},

      {"create flow without flow_id", ReadFailure<CreateFirstRunFlowRequest>(R"({"machine":"m"})"),
       MissingMember("CreateFirstRunFlowRequest", "flow_id")},
      {"import report without repo_total", ReadFailure<ReportFirstRunImportRequest>(R"({"repos":[],"unmatched":{}})"),
       MissingMember("ReportFirstRunImportRequest", "repo_total")},
      {"import repo report without sessions", ReadFailure<FirstRunImportRepoReport>(R"({"owner":"o","name":"n"})"),
       MissingMember("FirstRunImportRepoReport", "sessions")},
      {"machine action report without requested_at",
       ReadFailure<ReportFirstRunMachineActionRequest>(R"({"capability":"c","outcome":"done"})"),
       MissingMember("ReportFirstRunMachineActionRequest", "requested_at")},
      {"import outcome without failed",
       ReadFailure<ReportFirstRunImportOutcomeRequest>(
           R"({"decided_at":"2024-05-01T10:00:00+00:00","imported":1,"skipped":0})"),
       MissingMember("ReportFirstRunImportOutcomeRequest", "failed")},
      {"harness report without already_wired",
       ReadFailure<FirstRunHarnessReport>(R"({"binary_on_path":true,"config_found":false})"),
       MissingMember("FirstRunHarnessReport", "already_wired")},
      {"relinquish without reason", ReadFailure<RelinquishFirstRunFlowRequest>("{}"),
       MissingMember("RelinquishFirstRunFlowRequest", "reason")},
      {"flow response from {}", ReadFailure<FirstRunFlowResponse>("{}"), ""},
      {"agent choice from {}", ReadFailure<FirstRunAgentChoiceResponse>("{}"), ""},
      {"import decision from {}", ReadFailure<FirstRunImportDecisionResponse>("{}"), ""},
      {"repo choice from {}", ReadFailure<FirstRunImportRepoChoiceResponse>("{}"), ""},
      {"machine action from {}", ReadFailure<FirstRunMachineActionResponse>("{}"), ""},

      // No skills record has a required member: an absent one keeps its default.
      {"skill document with only its id", ReadFailure<SkillDocument>("{" + doc + "}"), ""},
      {"snapshot item with only its id", ReadFailure<SkillSnapshotItem>("{" + doc + "}"), ""},
      {"manifest entry with only its id", ReadFailure<SkillsManifestEntry>("{" + doc + "}"), ""},
      {"receipt without document", ReadFailure<SkillReceipt>(R"({"file_hash":"f"})"), ""},
      {"prepared write from {}", ReadFailure<PreparedSkillWrite>("{}"), ""},
      {"row without state", ReadFailure<OwnedSkillRow>(R"({"path":"p","root":"r","origin":1})"), ""},
      {"row from {}", ReadFailure<OwnedSkillRow>("{}"), ""},
      {"ledger from {}", ReadFailure<SkillsLedger>("{}"), ""},
      {"manifest from {}", ReadFailure<SkillsManifest>("{}"), ""},
      {"snapshot from {}", ReadFailure<SkillsSnapshotResponse>("{}"), ""},
      {"identity from {}", ReadFailure<SkillsIdentity>("{}"), ""},
      {"applicability from {}", ReadFailure<SkillApplicability>("{}"), ""},
  };
  // EXPECT rather than ASSERT lets the remaining cases report after one fails, and the name tells
  // which row it was.
  for (const auto& c : cases) EXPECT_EQ(c.failure, c.expected) << c.name;
}

TEST(FirstRunRecordsTest, ResponsesDefaultTheirTextsAndRequestsReadWithOnlyTheirRequiredMembers) {
  auto flow = json::Read<FirstRunFlowResponse>(R"({"flow_id":"f"})");
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->step, "");
  // Unlike the lists of SessionSummaryDto, an absent steps member stays without a value instead of
  // reading as an empty list.
  EXPECT_FALSE(flow->steps);
  auto choice = json::Read<FirstRunAgentChoiceResponse>("{}");
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->vendor, "");
  auto create = json::Read<CreateFirstRunFlowRequest>(R"({"flow_id":"f"})");
  ASSERT_TRUE(create);
  // Comparing the whole record shows that the members left out of the text all kept their
  // defaults, not just the ones a test would think to name.
  EXPECT_EQ(*create, CreateFirstRunFlowRequest{.flow_id = "f"});
}

TEST(FirstRunRecordsTest, TheGoldenShapes) {
  const auto outcome =
      ReadsAndWritesBack<ReportFirstRunImportOutcomeRequest>("first_run_import_outcome.context.json", {});
  EXPECT_FALSE(outcome.background);
  EXPECT_FALSE(outcome.reason);
  const auto create = ReadsAndWritesBack<CreateFirstRunFlowRequest>("create_first_run_flow.context.json", {});
  // ASSERT, because the next line dereferences harnesses. That line also follows what Find
  // returns, so the fixture has to keep its "claude" entry.
  ASSERT_TRUE(create.harnesses);
  EXPECT_TRUE(create.harnesses->Find("claude")->binary_on_path);
  ReadsAndWritesBack<FirstRunFlowResponse>("first_run_flow_response.context.json", {});

  const auto background =
      ReadsAndWritesBack<ReportFirstRunImportOutcomeRequest>("first_run_import_outcome.background.context.json", {});
  EXPECT_EQ(background.background_remaining, 12);
  EXPECT_EQ(background.handoff_suppressed, "quiet");
  const auto action =
      ReadsAndWritesBack<ReportFirstRunMachineActionRequest>("report_first_run_machine_action.context.json", {});
  // The instant and the offset are checked apart. 08:00Z at 120 minutes is 10:00 local time, and a
  // reader that turned everything into UTC would keep the instant but lose the offset.
  EXPECT_EQ(action.requested_at.ToUnixNanos(), At("2024-05-01T08:00:00Z").ToUnixNanos());
  EXPECT_EQ(action.requested_at.offset_minutes, 120);
  const auto import = ReadsAndWritesBack<ReportFirstRunImportRequest>("report_first_run_import.context.json", {});
  // The size is asserted before the indexing below, since repos[1] on a shorter list would be
  // undefined behaviour.
  ASSERT_EQ(import.repos.size(), 2u);
  EXPECT_EQ(*import.repos[0].sessions.Find("claude"), 4);
  EXPECT_FALSE(import.repos[1].last_session_at);
  EXPECT_EQ(*import.unmatched.Find("claude"), 2);
  EXPECT_EQ(ReadsAndWritesBack<RelinquishFirstRunFlowRequest>("relinquish_first_run_flow.context.json", {}).reason,
            "cancelled");
}

// One row is built up step by step, and each block relies on what the earlier ones stored in it.
TEST(SkillsRecordsTest, ComputedMembersFollowTheStoredOnes) {
  OwnedSkillRow row;
  EXPECT_TRUE(row.Receipts().empty());
  EXPECT_FALSE(row.Document());
  SkillReceipt confirmed{"f1", SkillDocument{.slug = "one"}};
  row.confirmed = confirmed;
  EXPECT_EQ(row.Receipts(), std::vector<SkillReceipt>{confirmed});
  row.inherited = std::vector<SkillReceipt>{SkillReceipt{"f0", {}}};
  // The confirmed receipt and the one inherited receipt count together, 1 + 1 = 2. Document still
  // comes from the confirmed one: its slug is "one", while the inherited receipt's document has an
  // empty slug.
  EXPECT_EQ(row.Receipts().size(), 2u);
  EXPECT_EQ(row.Document()->slug, "one");
  row.confirmed.reset();
  // The braces fill PreparedSkillWrite by position, so the receipt must stay its second member.
  // The inherited receipt is still in the row, so the slug "two" shows that a prepared write is
  // preferred to it as the source of Document.
  row.prepared = PreparedSkillWrite{{}, SkillReceipt{"f2", SkillDocument{.slug = "two"}}, {}};
  EXPECT_EQ(row.Document()->slug, "two");

  // Only published and owed rows hold a claim. The row's other members stay as they are while the
  // state changes, so the answer is seen to follow the state.
  const std::vector<std::pair<OwnedSkillState, bool>> claims = {{OwnedSkillState::kReserved, false},
                                                                {OwnedSkillState::kPublished, true},
                                                                {OwnedSkillState::kUnverified, false},
                                                                {OwnedSkillState::kOwed, true},
                                                                {OwnedSkillState::kSettled, false}};
  for (auto [state, holds] : claims) {
    row.state = state;
    // The state is printed as its number, so a failure for kOwed shows 3.
    EXPECT_EQ(row.HoldsAClaim(), holds) << static_cast<int>(state);
  }
}

TEST(SkillsRecordsTest, TheGoldenShapesAndEnumsReadByNumber) {
  const auto ledger = ReadsAndWritesBack<SkillsLedger>("skills_ledger.context.json", {});
  ASSERT_EQ(ledger.Rows().size(), 2u);
  EXPECT_EQ(ledger.Rows()[0].state, OwnedSkillState::kPublished);
  EXPECT_EQ(ledger.Rows()[0].cause, SkillDeletionCause::kRevoked);
  // This reads straight through confirmed, so the first row of the fixture must keep a confirmed
  // receipt.
  EXPECT_EQ(ledger.Rows()[0].confirmed->document.doc_id, GuidOf("0f8fad5b-d9cb-469f-a165-70867728950e"));
  const OwnedSkillRow& owed = ledger.Rows()[1];
  EXPECT_TRUE(owed.HoldsAClaim());
  ASSERT_EQ(owed.Receipts().size(), 1u);
  EXPECT_EQ(owed.Receipts()[0].file_hash, "fh0");
  EXPECT_EQ(owed.Document()->content_hash, "ch2");
  EXPECT_EQ(owed.prepared->operation, GuidOf("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
  EXPECT_EQ(ledger.legacy_retirement, (SkillsIdentity{"old", "https://s"}));
  const std::string written = json::Write(ledger).value();
  // These are worked out from stored members and must not reach the file. The search covers the
  // whole text, values included, so a fixture path containing "browser" would fail on "rows".
  for (std::string_view computed : {"receipts", "holds_a_claim", "rows"}) {
    EXPECT_EQ(written.find(computed), std::string::npos) << computed;
  }

  const auto snapshot = ReadsAndWritesBack<SkillsSnapshotResponse>("skills_snapshot.context.json", {});
  ASSERT_EQ(snapshot.skills.size(), 1u);
  EXPECT_EQ(snapshot.skills[0].body, "# Review\nRead the diff first.\n");
  EXPECT_EQ(snapshot.skills[0].applicability.flow_roles, std::vector<std::string>{"reviewer"});
  const auto manifest = ReadsAndWritesBack<SkillsManifest>("skills_manifest.context.json", {});
  ASSERT_EQ(manifest.skills.size(), 1u);
  // The fixture's time has a fraction of a second and an offset, and neither may be dropped on
  // reading.
  EXPECT_EQ(manifest.synced_at, At("2024-05-01T10:00:00.25+02:00"));
  EXPECT_EQ(manifest.skills[0].file_hash, "fh3");

  // Enums are also accepted as numbers: state 3 is kOwed, origin 1 is kLegacy and cause 2 is
  // kRetired. Reordering the enumerators would change what such numbers mean in stored text, even
  // though the writer uses names.
  auto numbered = json::Read<OwnedSkillRow>(R"({"path":"p","root":"r","origin":1,"state":3,"cause":2})");
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->state, OwnedSkillState::kOwed);
  EXPECT_EQ(numbered->origin, SkillOrigin::kLegacy);
  EXPECT_EQ(numbered->cause, SkillDeletionCause::kRetired);

  // With owned left out, Rows gives an empty list, so callers can loop without testing for null.
  // The writer still keeps the difference and puts null rather than [].
  auto empty = json::Read<SkillsLedger>(R"({"etag":"e","identity":{"account":"a","server":"s"},"exposure":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Rows().empty());
  EXPECT_NE(json::Write(*empty).value().find(R"("owned":null)"), std::string::npos);
}

// Default-made records are compared as complete text, so the order of members is pinned along with
// their values. Adding, renaming or moving a stored member means changing the expected text here.
TEST(SkillsRecordsTest, OnlyOptionalMembersAreWrittenAsNull) {
  const std::string applicability = R"({"vendors":[],"platforms":[],"session_kinds":[],"flow_roles":[]})";
  // The neighbouring raw strings are joined before + is applied, so applicability is appended to
  // one whole text. The receipt case below then reuses document in the same way.
  const std::string document = R"({"doc_id":"00000000-0000-0000-0000-000000000000","slug":"","version":0,)"
                               R"("content_hash":"","home":"","applicability":)" +
                               applicability + "}";
  struct Case {
    std::string name;
    std::string written;
    std::string expected;
  };
  // Members without a value appear as null, such as anchor and cause in the row. The others show
  // their defaults: empty text, 0, [] or the all-zero id. Enums are written by name, here
  // "Repository" and "Reserved".
  const std::vector<Case> cases = {
      {"applicability", Written(SkillApplicability{}), applicability},
      {"document", Written(SkillDocument{}), document},
      {"snapshot item", Written(SkillSnapshotItem{}),
       R"({"doc_id":"00000000-0000-0000-0000-000000000000","slug":"","title":"","description":"","body":"",)"
       R"("version":0,"content_hash":"","home":"","applicability":)" +
           applicability + "}"},
      {"snapshot", Written(SkillsSnapshotResponse{}), R"({"etag":"","skills":[]})"},
      {"manifest entry", Written(SkillsManifestEntry{}),
       R"({"doc_id":"00000000-0000-0000-0000-000000000000","slug":"","version":0,"content_hash":"","path":"",)"
       R"("file_hash":""})"},
      {"manifest", Written(SkillsManifest{}), R"({"etag":"","synced_at":null,"skills":[]})"},
      {"receipt", Written(SkillReceipt{}), R"({"file_hash":"","document":)" + document + "}"},
      {"row", Written(OwnedSkillRow{}),
       R"({"path":"","root":"","anchor":null,"origin":"Repository","state":"Reserved","confirmed":null,)"
       R"("inherited":null,"prepared":null,"cause":null,"identity_retired":null})"},
      {"ledger", Written(SkillsLedger{}),
       R"({"etag":"","synced_at":null,"identity":{"account":"","server":""},"exposure":[],"owned":null,)"
       R"("legacy_retirement":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;

  // A member that is not optional reads null as its default and writes it back as one.
  auto nulls = json::Read<SkillsLedger>(R"({"etag":null,"identity":null,"exposure":null,"owned":null})");
  ASSERT_TRUE(nulls);
  // The null etag became "", the null identity a default one and the null exposure an empty list.
  // Only owned really stays null, which is also its default, so the whole record equals a fresh
  // one.
  EXPECT_EQ(*nulls, SkillsLedger{});
}

// Feeds the reader each proper prefix of a fixture, from the empty text up to one byte short of
// the whole. A prefix may still read, for instance when only a final newline is cut off, so only
// failures are checked further.
template <class T>
void EveryTruncationReadsOrFailsCleanly(const std::string& fixture) {
  const std::string text = ContractFixture(fixture);
  // An empty fixture would run the loop zero times and pass without testing anything. ASSERT
  // returns from this helper alone, which is why it must return void; the caller goes on to the
  // next fixture.
  ASSERT_FALSE(text.empty()) << fixture;
  for (size_t length = 0; length < text.size(); ++length) {
    // The view shares the fixture's buffer, so the bytes after the cut are still there and the
    // reader has to stop at the given length, not at a terminator. Total work grows with the
    // square of the size: the prefixes of a 2000 byte file add up to 1,999,000 bytes, so fixtures
    // are best kept small.
    auto value = json::Read<T>(std::string_view(text).substr(0, length));
    // A failure must carry the position marker, the same "Path: " that ReadFailure cuts away.
    if (!value) EXPECT_NE(value.error().message.find("Path: "), std::string::npos) << fixture << " at " << length;
  }
}

TEST(CanonicalRecordFamiliesTest, EveryTruncationOfAGoldenFileReadsOrFailsCleanly) {
  // A failed read counts as a pass here, so each type must be paired by hand with the fixture that
  // holds it. The two canonical batch files are read only in this test, while the others also make
  // the full round trip above.
  EveryTruncationReadsOrFailsCleanly<CanonicalTranscriptBatch>("canonical_batch.context.json");
  EveryTruncationReadsOrFailsCleanly<CanonicalBatchEvent>("canonical_batch_event.every_member.context.json");
  EveryTruncationReadsOrFailsCleanly<CreateFirstRunFlowRequest>("create_first_run_flow.context.json");
  EveryTruncationReadsOrFailsCleanly<FirstRunFlowResponse>("first_run_flow_response.context.json");
  EveryTruncationReadsOrFailsCleanly<ReportFirstRunImportOutcomeRequest>("first_run_import_outcome.context.json");
  EveryTruncationReadsOrFailsCleanly<ReportFirstRunImportRequest>("report_first_run_import.context.json");
  EveryTruncationReadsOrFailsCleanly<SkillsLedger>("skills_ledger.context.json");
  EveryTruncationReadsOrFailsCleanly<SkillsSnapshotResponse>("skills_snapshot.context.json");
  EveryTruncationReadsOrFailsCleanly<SkillsManifest>("skills_manifest.context.json");
}

}  // namespace
}  // namespace drav
