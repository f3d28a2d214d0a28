// The listing, plan, message-sender and wake-up records the contract carries
// for the command-line tool, and the reviewer-model answers.

#include "core/wire/listing_records.h"

#include <gtest/gtest.h>

#include <string>

#include "core/contracts/plan_records.h"
#include "core/wire/reviewer_model_records.h"
#include "tests/support/contract_fixtures.h"

namespace drav {
namespace {

// A missing list reads as an empty container, so callers can loop over it without a check.
// CurationApplyResponse::items is the exception: it is an optional, which keeps "not sent" apart
// from "sent but empty".
TEST(ListingRecordsTest, AbsentListsReadEmptyExceptTheCuratedItems) {
  const char project[] =
      R"({"project_id":"p","slug":"s","name":"n","owner_user_id":"u","viewer_membership":"owner"})";
  auto summary = json::Read<CliProjectSummary>(project).value();
  EXPECT_TRUE(summary.repo_hashes.empty());
  EXPECT_EQ(summary.description, std::nullopt);
  auto detail = json::Read<CliProjectDetail>(project).value();
  EXPECT_TRUE(detail.repos.empty() && detail.members.empty() && detail.join_requests.empty());
  // The ledger is nullopt rather than a default-built one, so a reader can tell "no ledger" from a
  // ledger whose totals are zero.
  auto artifacts = json::Read<PlanArtifactsResponseDto>("{}").value();
  EXPECT_TRUE(artifacts.artifacts.empty() && artifacts.diagnostics.empty());
  EXPECT_EQ(artifacts.ledger, std::nullopt);
  EXPECT_EQ(json::Read<CurationApplyResponse>(R"({"repo_hash":"h"})")->items, std::nullopt);
  // Absent members come back out as explicit nulls; they are neither dropped nor turned into an
  // empty string and an empty list.
  EXPECT_EQ(json::Write(json::Read<CurationApplyResponse>("{}").value()).value(),
            R"({"repo_hash":null,"items":null})");
  // The total is 3 while no items are given, and the read still succeeds: the two are not checked
  // against each other.
  EXPECT_TRUE(json::Read<RepoSessionsResponse>(R"({"total":3})")->items.empty());

  // Positional records keep an absent string absent.
  auto recap = json::Read<RecapEntry>(R"({"type":"file","timestamp":"2025-01-01T00:00:00Z"})").value();
  // Writing is not byte-for-byte what was read. The four absent members appear as null, and the
  // timestamp's "Z" is written as "+00:00".
  EXPECT_EQ(json::Write(recap).value(),
            R"({"type":"file","session_id":null,"agent_id":null,"agent_type":null,"content":null,"file_path":null,)"
            R"("timestamp":"2025-01-01T00:00:00+00:00"})");
}

TEST(ListingRecordsTest, RequiredMembersAreEnforced) {
  // Gives the error message of a failed read and an empty string for a successful one. A read that
  // wrongly succeeds therefore still fails the loop below, because nothing can be found in an
  // empty string. The parameter is auto because each case reads a different record type.
  auto message = [](auto result) { return result ? std::string() : result.error().message; };
  // Two members are left out here, is_complete and is_truncated. Only the first is required; the
  // second falls back to false, as checked further down.
  const std::string artifact =
      R"({"artifact_id":"a","kind":"plan","title":"t","source":"declared","session_id":"s","content_state":"full",)"
      R"("is_confirmed":true,"content_hash":"h","version":1,"discovered_at":"2025-01-01T00:00:00Z",)"
      R"("confidence":"high","reason":"declared"})";
  const std::pair<std::string, const char*> cases[] = {
      {message(json::Read<CliProjectSummary>(R"({"project_id":"p","slug":"s","name":"n","owner_user_id":"u"})")),
       "'viewer_membership'"},
      {message(json::Read<PlanArtifactDto>(artifact)), "'is_complete'"},
      {message(json::Read<CliProjectRepo>(R"({"repo_hash":"h"})")), "'repo_slug'"},
      {message(json::Read<CliProjectError>(R"({"error":"e"})")), "'message'"},
  };
  // The names are searched with their single quotes, so the message has to quote the missing
  // member, not merely contain the word.
  for (const auto& [error, missing] : cases) EXPECT_NE(error.find(missing), std::string::npos) << error;

  std::string complete = artifact;
  // Position 1 is just after the opening brace, so the inserted text, with its trailing comma,
  // becomes the first member of the object.
  complete.insert(1, R"("is_complete":false,)");
  auto read = json::Read<PlanArtifactDto>(complete);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->is_truncated);
  EXPECT_EQ(read->discovered_at, json::DateTimeOffset::Parse("2025-01-01T00:00:00Z").value());
}

// An empty ledger counts as complete: is_complete starts as true while total_known starts as
// false. Reading must keep the record's own initializers for absent members, since a plain false
// for each missing bool would break the first comparison.
TEST(PlanRecordsTest, DefaultsOfAnEmptyLedgerPlanAndSender) {
  EXPECT_EQ(json::Read<PlanLedgerDto>("{}").value(), PlanLedgerDto{});
  EXPECT_TRUE(PlanLedgerDto{}.is_complete);
  EXPECT_EQ(json::Write(PlanLedgerDto{}).value(),
            R"({"plan_id":null,"tasks":[],"completed":0,"total":0,"total_known":false,"is_complete":true,)"
            R"("withheld_contributions":0})");
  EXPECT_FALSE(json::Read<PlanLedgerDto>(R"({"is_complete":false})")->is_complete);
  // An explicit null for the list is accepted and reads like an absent one, as an empty list.
  EXPECT_EQ(json::Read<PlanLedgerDto>(R"({"tasks":null})")->tasks.size(), 0u);
  EXPECT_EQ(json::Read<SessionPlanDto>("{}").value(), SessionPlanDto{});
  auto plan = json::Read<SessionPlanDto>(
                  R"({"plan_id":"p1","is_current":true,"documents":[{"document_key":"docs/plan.md","kind":"plan",)"
                  R"("path":"./docs/plan.md"}],"tasks":[{"task_id":"t1","ordinal":1,"title":"Write it",)"
                  R"("status":"blocked","note":"waits on review","source":"declared","status_partial":true}]})")
                  .value();
  EXPECT_EQ(plan.tasks.at(0).note, "waits on review");
  EXPECT_EQ(plan.documents.at(0).document_key, "docs/plan.md");
  // The defaults also hold one level down: a ledger that is present but gives only its totals is
  // still complete.
  auto nested = json::Read<PlanArtifactsResponseDto>(R"({"ledger":{"total":4,"total_known":true}})").value();
  EXPECT_TRUE(nested.ledger->is_complete);
  EXPECT_EQ(nested.ledger->total, 4);

  // An absent senders list stays nullopt, whereas an absent sender_user_id becomes an empty
  // string, so the two need different checks for "missing".
  EXPECT_EQ(json::Read<MessageSendersResponseDto>("{}")->senders, std::nullopt);
  EXPECT_EQ(json::Read<MessageSenderDto>("{}")->sender_user_id, "");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. Had the number passed through a
  // double it would come back as 9007199254740992, so this pins down exact 64-bit integer reading.
  auto request = json::Read<MessageSendersRequest>(
      R"({"event_ids":["0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"],"event_numbers":[12,9007199254740993]})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->event_numbers.at(1), 9007199254740993);
  EXPECT_TRUE(request->dispatch_ids.empty());
  // One malformed id fails the whole request; it is not skipped or replaced by an empty id.
  EXPECT_FALSE(json::Read<MessageSendersRequest>(R"({"dispatch_ids":["nope"]})"));
}

TEST(PlanRecordsTest, WakeUpsUseTheOneWordNames) {
  // scheduled_at, outcome and settled_at are left unset on purpose. The text below shows what that
  // gives: the year 0001 for the plain timestamp and null for the optional members. The +02:00
  // offset of fire_at is kept, not converted to UTC.
  ListedWakeUpDto pending{.wake_up_id = testing_support::GuidOf("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"),
                          .state = "pending",
                          .fire_at = json::DateTimeOffset::Parse("2025-06-01T10:00:00+02:00").value(),
                          .prompt = "check CI"};
  const std::string text = json::Write(ListWakeUpsDto{{pending}}).value();
  EXPECT_EQ(text, R"({"wakeups":[{"wakeup_id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","state":"pending",)"
                  R"("fire_at":"2025-06-01T10:00:00+02:00","scheduled_at":"0001-01-01T00:00:00+00:00",)"
                  R"("prompt":"check CI","outcome":null,"settled_at":null}]})");
  // Comparing the whole record shows that the unset timestamp and the nulls also survive the round
  // trip.
  EXPECT_EQ(json::Read<ListWakeUpsDto>(text).value().wake_ups.at(0), pending);
  EXPECT_EQ(json::Read<ListedWakeUpDto>("{}").value(), ListedWakeUpDto{});
  EXPECT_EQ(json::Write(ListWakeUpsDto{}).value(), R"({"wakeups":[]})");
  // The split spellings are other members: skipped.
  EXPECT_TRUE(json::Read<ListWakeUpsDto>(R"({"wake_ups":[{}]})")->wake_ups.empty());
  // The read succeeds and leaves the id at its default, so a sender using the wrong spelling gets
  // an empty id, not an error.
  EXPECT_EQ(json::Read<ListedWakeUpDto>(R"({"wake_up_id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"})")->wake_up_id,
            json::Guid{});
  // Skipping covers unknown names only. A known member of the wrong type fails the read, and the
  // error's subject gives its path from the root.
  auto bad = json::Read<ListedWakeUpDto>(R"({"fire_at":12})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().subject, "$.fire_at");
}

TEST(ReviewerModelTest, AnswersStartUnavailableAndFollowTheDecision) {
  const ReviewerModelResolveRequestV1 request{.request_id = "rm-1", .vendor = "codex", .requested_model = "opus",
                                              .expected_policy_version = "x"};
  // The baseline answer echoes the request id and vendor, but carries its own policy version, not
  // the "x" the request expected. The other expected answers are copies of it with a few members
  // changed.
  const ReviewerModelResolveResponseV1 unavailable{.request_id = "rm-1", .vendor = "codex",
                                                   .policy_version = "reviewer_model_resolve_v1",
                                                   .disposition = "unavailable"};
  // Every model member is filled in, so an answer that copies one where it should not will differ
  // from the expected record. The empty disposition is replaced in each case by the helper below.
  const ReviewerModelResolution full{.disposition = "",
                                     .canonical_requested_model = "gpt-5",
                                     .launch_model = "gpt-5-codex",
                                     .equivalence_key = "gpt-5",
                                     .diagnostic_code = "claude"};
  auto with = [&](const char* disposition, const char* diagnostic = "claude") {
    ReviewerModelResolution resolution = full;
    resolution.disposition = disposition;
    resolution.diagnostic_code = diagnostic;
    return AnswerReviewerModelRequest(request, resolution);
  };
  auto accepted = unavailable;
  accepted.disposition = "accepted";
  accepted.canonical_requested_model = "gpt-5";
  accepted.launch_model = "gpt-5-codex";
  accepted.equivalence_key = "gpt-5";
  // For a vendor mismatch the disposition stays "unavailable". The diagnostic code, here "claude",
  // moves to recognized_vendor, and the model names are withheld.
  auto mismatch = unavailable;
  mismatch.recognized_vendor = "claude";
  auto invalid = unavailable;
  invalid.disposition = "invalid";
  invalid.diagnostic_code = "malformed_model_id";

  EXPECT_EQ(AnswerReviewerModelRequest(request, std::nullopt), unavailable);
  // The resolution says "accept" and the answer says "accepted". The "claude" diagnostic passed
  // along by default must not show up in the answer.
  EXPECT_EQ(with("accept"), accepted);
  EXPECT_EQ(with("vendor_mismatch"), mismatch);
  EXPECT_EQ(with("invalid", "malformed_model_id"), invalid);
  EXPECT_EQ(with("unknown_model"), unavailable);
  EXPECT_EQ(json::Write(mismatch, json::HubOptions()).value(),
            testing_support::ContractFixture("reviewer_model_answer.unavailable.hub.json"));
  testing_support::ReadsAndWritesBack<ReviewerModelResolveResponseV1>("reviewer_model_answer.unavailable.hub.json",
                                                                      json::HubOptions());

  ReviewerModelResolution accept = full;
  accept.disposition = "accept";
  // The resolved model is the launch's, as the launch gave it.
  EXPECT_EQ(ExplicitReviewerModelReport("a1", "la-1", "codex", "GPT-5-codex", "codex-reviewer-model-v1", accept),
            (ExplicitReviewerModelResolvedV1{.agent_id = "a1", .launch_attempt_id = "la-1", .vendor = "codex",
                                             .resolved_model = "GPT-5-codex",
                                             .policy_version = "codex-reviewer-model-v1",
                                             .equivalence_key = "gpt-5"}));
  // Without an equivalence key there is nothing to report, even though the disposition is still
  // "accept".
  accept.equivalence_key.reset();
  EXPECT_EQ(ExplicitReviewerModelReport("a1", "la-1", "codex", "gpt-5", "codex-reviewer-model-v1", accept),
            std::nullopt);
  // The reverse case: the key is set but the disposition is empty, so again no report is made.
  // Both conditions are needed.
  EXPECT_EQ(ExplicitReviewerModelReport("a1", "la-1", "codex", "gpt-5", "codex-reviewer-model-v1", full),
            std::nullopt);
}

}  // namespace
}  // namespace drav
