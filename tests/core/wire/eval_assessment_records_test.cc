// The assessment records, the version 2 hub records, the fourth completed
// payload and the baseline records: what each writes and leaves out, what
// reading requires, lists that keep a null through a round trip, and the
// members the records compute.

#include "core/wire/eval_assessment_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/wire/eval_baseline_records.h"
#include "tests/support/contract_fixtures.h"

namespace drav {
namespace {

using testing_support::ContractFixture;
using testing_support::ReadsAndWritesBack;
using testing_support::Written;

// A failure-only payload up to its scope version.
constexpr char kFailedOnlyHead[] =
    R"({"eval_run_id":"r1","judge_model":"m","categories":[],"overall_score":null,"summary":"s","retrospective":null,)"
    R"("retrospective_prompt_version":null,"facts_used":[],"assessed_questions":0,"unassessed_questions":0,)"
    R"("judged_questions":0,"total_questions":1,"failed_questions":[{"category":"c","question_id":"q",)"
    R"("code":"judge_timeout"}],"coverage_policy_version":"coverage-v2","evidence_scope_version":)";

// Each row pairs a record's written form with the exact text expected, so member order, spacing
// and the choice between null and omission are all fixed. That choice is made member by member: a
// usage writes an unknown cost as null, while a question reply leaves out run_failure altogether.
// A new optional member has to follow one of the two, and these rows show which.
TEST(EvalAssessmentRecordsTest, EachRecordWritesItsTableAndLeavesOutWhatIsOmittedWhenNull) {
  // Sets only the members that have a value in the shortest form; the coverage, the obligations
  // and the rest stay unset and must not appear in the text.
  EvalQuestionAssessment bare{.category = "safety",
                              .question_id = "q1",
                              .outcome = "insufficient_evidence",
                              .finding = "The trace ends before the push."};
  // Fills the members of the retrieval mode only. Those of the other modes, such as trace_chars or
  // chunk_count, stay unset and are left out rather than written as null.
  EvalTraceCoverage retrieval{.mode = "evidence_retrieval",
                              .budget_tripped = false,
                              .delivered_bytes = 1000,
                              .budget_bytes = 4000,
                              .iterations_used = 3,
                              .max_iterations = 28,
                              .tool_calls = 2,
                              .max_tool_calls = 24};
  BaselineOutput treated;
  // The budgets are given but the preamble hashes are not. They default to an empty map and not to
  // null, so the expected text below still has "preamble_hashes":{}.
  treated.treatment = EvalTreatment{.gate_on = true, .budgets = json::Map<int64_t>{{"bytes", 64}}};
  // Neither scope member is set, and they behave differently: the version is written as null,
  // while the token is left out.
  SessionEvalCompletedPayloadV4 failed_only{.eval_run_id = "r1",
                                            .judge_model = "m",
                                            .summary = "s",
                                            .total_questions = 1,
                                            .failed_questions = {{.category = "c", .question_id = "q", .code = "judge_timeout"}},
                                            .coverage_policy_version = "coverage-v2"};
  // A copy, so that the two payloads differ in the scope members alone. The shared head stops
  // right before the value of evidence_scope_version, and each row adds its own ending: null and
  // the brace, or "sv7" followed by the token.
  SessionEvalCompletedPayloadV4 posted = failed_only;
  posted.evidence_scope_version = "sv7";
  posted.evidence_scope_token = "tok";
  const std::string failure_text = ContractFixture("eval_question_failure.counters_unset.context.json");

  struct Case {
    const char* what;
    std::string written;
    std::string expected;
  };
  // The row with a treatment builds its expectation from the fresh document: inserting at size
  // minus one puts the new member just before the closing brace, which makes it the last one. This
  // works only while the fixture ends in that brace, with no newline after it.
  const Case cases[] = {
      {"an assessment without coverage, strategy, obligations or decision",
       Written(bare), ContractFixture("eval_question_assessment.no_coverage.context.json")},
      {"a failure with no counter", Written(EvalQuestionFailure{.category = "safety", .question_id = "q1", .code = "judge_timeout"}),
       failure_text},
      {"a failure with its counters",
       Written(EvalQuestionFailure{.category = "c", .question_id = "q", .code = "iteration_cap", .max_iterations = 28,
                                   .turns_fetched = 3, .turns_total = 9, .http_status = 502}),
       R"({"category":"c","question_id":"q","code":"iteration_cap","max_iterations":28,"turns_fetched":3,"turns_total":9,"http_status":502})"},
      {"a citation without digest", Written(EvalEvidenceCitation{.ref = "s0@4"}), R"({"ref":"s0@4"})"},
      {"an omission with a kind and a count", Written(EvalEvidenceOmission{.kind = "pages_not_fetched", .count = 2}),
       R"({"kind":"pages_not_fetched","count":2})"},
      {"a coverage with no scope version or stop reason", Written(EvalEvidenceCoverage{.policy_version = "coverage-v1"}),
       R"({"policy_version":"coverage-v1","sources_consulted":[],"sources_unavailable":[],"citations":[],"omissions":[]})"},
      {"a retrieval trace coverage: its mode and seven members", Written(retrieval),
       R"({"mode":"evidence_retrieval","budget_tripped":false,"delivered_bytes":1000,"budget_bytes":4000,)"
       R"("iterations_used":3,"max_iterations":28,"tool_calls":2,"max_tool_calls":24})"},
      {"an obligation without note or citations",
       Written(EvalObligationResult{.id = "ob:0123456789abcdef", .title = "t", .origin = "plan", .status = "claimed",
                                    .anchor = EvalEvidenceCitation{.ref = "s0@1"}}),
       R"({"id":"ob:0123456789abcdef","title":"t","origin":"plan","status":"claimed","anchor":{"ref":"s0@1"},"citations":[]})"},
      {"a question reply without a run failure", Written(QuestionResultV2{.error = "judge did not produce a verdict"}),
       R"({"assessment":null,"failure":null,"error":"judge did not produce a verdict","input_tokens":0,"output_tokens":0})"},
      {"a question reply whose scope moved",
       Written(QuestionResultV2{.error = "evidence scope moved", .run_failure = "scope_moved"}),
       R"({"assessment":null,"failure":null,"error":"evidence scope moved","input_tokens":0,"output_tokens":0,"run_failure":"scope_moved"})"},
      {"a usage with no reported cost", Written(EvalUsage{.input_tokens = 5, .cache_write_tokens = 2}),
       R"({"input_tokens":5,"output_tokens":0,"cache_read_tokens":0,"cache_write_tokens":2,"reported_cost_usd":null})"},
      {"a failure-only payload without a scope token", Written(failed_only), std::string(kFailedOnlyHead) + "null}"},
      {"a payload as posted, with the scope token last", Written(posted),
       std::string(kFailedOnlyHead) + R"("sv7","evidence_scope_token":"tok"})"},
      {"a fresh baseline document", Written(BaselineOutput{}), ContractFixture("baseline_output.fresh.context.json")},
      {"a baseline document with a treatment, last", Written(treated),
       ContractFixture("baseline_output.fresh.context.json").insert(
           ContractFixture("baseline_output.fresh.context.json").size() - 1,
           R"(,"treatment":{"gate_on":true,"budgets":{"bytes":64},"preamble_hashes":{}})")},
      {"a baseline question without a ledger path", Written(BaselineQuestionOutput{.question_id = "q1", .calls = 2}),
       R"({"question_id":"q1","route":"","usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,)"
       R"("cache_write_tokens":0,"reported_cost_usd":null},"calls":2,"elapsed_ms":0})"},
      {"a baseline question with a ledger path, last",
       Written(BaselineQuestionOutput{.route = "evidence_retrieval", .usage = std::nullopt, .ledger_path = "b.ledgers/q1.jsonl"}),
       R"({"question_id":"","route":"evidence_retrieval","usage":null,"calls":0,"elapsed_ms":0,"ledger_path":"b.ledgers/q1.jsonl"})"},
      {"a retrospective's baseline", Written(BaselineRetrospectiveOutput{.usage = EvalUsage{.reported_cost_usd = 0.25}, .calls = 1}),
       R"({"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,"reported_cost_usd":0.25},"calls":1,"elapsed_ms":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected) << c.what;

  // Every member of an assessment, read and written back byte for byte.
  const EvalQuestionAssessment full =
      ReadsAndWritesBack<EvalQuestionAssessment>("eval_question_assessment.evidence.context.json", json::ContextOptions());
  // Asserted rather than expected, because the next lines dereference the list and index its two
  // entries.
  ASSERT_TRUE(full.obligations && full.obligations->size() == 2);
  // Null citations stay null here. An obligation built without citations has an empty list
  // instead, which the table above shows written as [].
  EXPECT_EQ((*full.obligations)[0].citations, std::nullopt);
  EXPECT_EQ((*full.obligations)[1].anchor, std::nullopt);
  // The returned record is not needed; the helper's own comparison of the text read with the text
  // written is the test.
  ReadsAndWritesBack<EvalEvidenceCoverage>("eval_evidence_coverage.null_citations.context.json", json::ContextOptions());
}

// A read either gives the record or fails; the second column says which.
TEST(EvalAssessmentRecordsTest, RequiredMembersMustBePresentAndNothingElseIs) {
  using Reads = std::function<bool(std::string_view)>;
  // Turns a record type into a check that reports only whether a text reads. The type travels as
  // an empty type_identity argument, because a lambda's template parameter cannot be named plainly
  // at the call.
  auto as = []<class T>(std::type_identity<T>) -> Reads {
    return [](std::string_view text) { return json::Read<T>(text).has_value(); };
  };
  const Reads assessment = as(std::type_identity<EvalQuestionAssessment>{});
  const Reads obligation = as(std::type_identity<EvalObligationResult>{});
  const Reads payload = as(std::type_identity<SessionEvalCompletedPayloadV4>{});
  // Written out by hand because this command is read with the hub's options, whereas the helper
  // above uses the default ones.
  const Reads finalize = [](std::string_view text) { return json::Read<FinalizeEvalV2Command>(text, json::HubOptions()).has_value(); };
  const Reads baseline = as(std::type_identity<BaselineOutput>{});
  const Reads baseline_question = as(std::type_identity<BaselineQuestionOutput>{});
  // The four counts without braces or a leading comma, so that a row can append them to its own
  // members. The payload row after the one that uses it leaves out judged_questions alone and must
  // fail.
  const std::string every_count =
      R"("assessed_questions":0,"unassessed_questions":0,"judged_questions":0,"total_questions":0)";
  struct Case {
    // Points at one of the named readers above, which outlive the table, so the rows need no
    // copies of the function objects.
    const Reads* reads;
    std::string text;
    bool ok;
  };
  // Required means that the member is there, not that it has a value: an obligation's anchor may
  // be null but not absent, and an anchor of {} fails because a citation needs its ref. Nested
  // records are held to their own rules, so a coverage without a policy version fails the whole
  // assessment. Numbers in quotes, such as "9" or "3", are not converted. The payload row that
  // passes names no lists at all, so those may be absent.
  const Case cases[] = {
      {&assessment, R"({"category":"c","question_id":"q"})", false},
      // Null counts as present.
      {&assessment, R"({"category":null,"question_id":"q","finding":null})", true},
      {&assessment, R"({"category":"c","question_id":"q","finding":"f","evidence_coverage":{"sources_consulted":[]}})", false},
      {&assessment, R"({"category":"c","question_id":"q","finding":"f","trace_coverage":{"mode":"one_shot","trace_chars":"9"}})", false},
      {&obligation, R"({"id":"i","title":"t","origin":"plan","status":"claimed"})", false},
      {&obligation, R"({"id":"i","title":"t","origin":"plan","status":"claimed","anchor":{}})", false},
      {&obligation, R"({"id":"i","title":"t","origin":"plan","status":"claimed","anchor":null})", true},
      {&payload, R"({"eval_run_id":"r","judge_model":"m","summary":"s","coverage_policy_version":"c",)" + every_count + "}", true},
      {&payload, R"({"eval_run_id":"r","judge_model":"m","summary":"s","coverage_policy_version":"c","assessed_questions":0,)"
                 R"("unassessed_questions":0,"total_questions":0})", false},
      // The finalize command requires nothing, but what it holds must read.
      {&finalize, "{}", true},
      {&finalize, R"({"assessments":"x"})", false},
      {&finalize, R"({"failures":[{"category":"c","question_id":"q"}]})", false},
      {&finalize, "null", false},
      {&baseline, "{}", true},
      {&baseline_question, R"({"calls":"3"})", false},
      {&baseline_question, R"({"calls":3})", true},
  };
  for (const Case& c : cases) EXPECT_EQ((*c.reads)(c.text), c.ok) << c.text;

  const FinalizeEvalV2Command command =
      json::Read<FinalizeEvalV2Command>(R"({"eval_run_id":"r1","failures":null})", json::HubOptions()).value();
  // The null failures compare equal to those of a command that never set them. This differs from
  // the coverage lists in the next test, where a null is kept apart from an empty list.
  EXPECT_EQ(command, (FinalizeEvalV2Command{.eval_run_id = "r1"}));
  EXPECT_EQ(json::Read<BaselineQuestionOutput>(R"({"calls":3})").value().calls, 3);
}

// Absent lists read as empty lists of their own, a null stays null and is
// written back as null: assessments come back from the server inside the
// finalize command and go out again in the payload.
TEST(EvalAssessmentRecordsTest, NullAndAbsentListsSurviveTheRoundTripApart) {
  EvalEvidenceCoverage two = json::Read<EvalEvidenceCoverage>(R"({"policy_version":"coverage-v2"})").value();
  // A copy that is then changed: the citation added to one must not show up in the other, which it
  // would if the two shared a list.
  EvalEvidenceCoverage one = two;
  EXPECT_EQ(two, EvalEvidenceCoverage{.policy_version = "coverage-v2"});
  one.citations->push_back({.ref = "s0@1"});
  EXPECT_TRUE(two.citations->empty());
  const EvalEvidenceCoverage nulled =
      json::Read<EvalEvidenceCoverage>(R"({"policy_version":"coverage-v2","citations":null})").value();
  EXPECT_EQ(nulled.citations, std::nullopt);
  // A null affects only the member that carries it. The three lists that the text does not mention
  // are present and empty.
  EXPECT_TRUE(nulled.sources_consulted && nulled.sources_unavailable && nulled.omissions);

  const std::string full = ContractFixture("eval_question_assessment.evidence.context.json");
  const std::string bare = ContractFixture("eval_question_assessment.no_coverage.context.json");
  const std::string sent =
      R"({"eval_run_id":"r1","assessments":[)" + full + "," + bare + R"(],"failures":[],"model":"m"})";
  // The two fixtures are embedded unchanged, one with every member and one with few, so the text
  // that leaves again can be searched for the very same bytes.
  const FinalizeEvalV2Command command = json::Read<FinalizeEvalV2Command>(sent, json::HubOptions()).value();
  ASSERT_EQ(command.assessments.size(), 2u);
  EXPECT_EQ(command.assessments[1].obligations, std::nullopt);

  SessionEvalCompletedPayloadV4 payload{.eval_run_id = "r1", .judge_model = "m", .summary = "s"};
  // Takes the path of a real run: the assessments read from the command become the questions of a
  // category in the outgoing payload.
  payload.categories.push_back({.name = "correctness", .score = 4, .verdict = "pass", .questions = command.assessments});
  const std::string written = json::Write(payload).value();
  // Looks for the questions alone, since the rest of the payload does not matter here. One null
  // turned into an empty list, or one reordered member, would break the match.
  EXPECT_NE(written.find(R"("questions":[)" + full + "," + bare + "]"), std::string::npos) << written;

  // Maps follow the same rule as lists: absent gives an empty map, and an explicit null stays
  // null.
  const EvalTreatment bare_treatment = json::Read<EvalTreatment>(R"({"gate_on":false})").value();
  EXPECT_EQ(bare_treatment.budgets, json::Map<int64_t>{});
  EXPECT_EQ(bare_treatment.preamble_hashes, json::Map<std::string>{});
  EXPECT_EQ(json::Read<EvalTreatment>(R"({"gate_on":true,"budgets":null})").value().budgets, std::nullopt);

  EXPECT_EQ(json::Read<BaselineOutput>("{}").value(), BaselineOutput{});
  // One null list in the document leaves the absent failures list at its empty default.
  const BaselineOutput nulled_lists = json::Read<BaselineOutput>(R"({"questions":null})").value();
  EXPECT_EQ(nulled_lists.questions, std::nullopt);
  EXPECT_EQ(nulled_lists.failures, std::vector<BaselineQuestionFailure>{});
  EXPECT_EQ(json::Read<BaselineQuestionFailure>("{}").value(), BaselineQuestionFailure{});
  // Only the reason is null; the absent id and category read as empty strings, not as nulls.
  EXPECT_EQ(json::Read<BaselineQuestionFailure>(R"({"reason":null})").value(),
            (BaselineQuestionFailure{.question_id = "", .category = "", .reason = std::nullopt}));
}

TEST(EvalAssessmentRecordsTest, ComputedMembersFollowTheirRecordAndNeverTravel) {
  struct CoverageCase {
    EvalEvidenceCoverage coverage;
    bool complete;
  };
  // A coverage is complete when no source is unavailable, nothing was omitted and there is no stop
  // reason. Lists that are null count as having nothing in them, so the second row is complete,
  // while a single entry in either list is enough to make it incomplete.
  const CoverageCase coverages[] = {
      {{.policy_version = "coverage-v2"}, true},
      {{.policy_version = "coverage-v2", .sources_unavailable = std::nullopt, .omissions = std::nullopt}, true},
      {{.policy_version = "coverage-v2", .sources_unavailable = std::vector<std::string>{"s2"}}, false},
      {{.policy_version = "coverage-v2", .omissions = std::vector<EvalEvidenceOmission>{{.kind = "pages_not_fetched"}}}, false},
      {{.policy_version = "coverage-v2", .stop_reason = "byte_budget"}, false},
  };
  for (const auto& c : coverages) EXPECT_EQ(c.coverage.IsComplete(), c.complete) << Written(c.coverage);

  struct TraceCase {
    EvalTraceCoverage trace;
    bool partial;
  };
  // Chunk counts of 2 out of 4 make an extract partial, but mean nothing in the retrieval mode.
  // With the total missing there is nothing to compare, so 2 alone is not partial. Each pair is
  // judged by itself: 5 of 5 records are complete, yet 2 of 3 slices still make the whole trace
  // partial.
  const TraceCase traces[] = {
      {{.mode = "one_shot", .trace_trimmed = false, .trace_chars = 10}, false},
      {{.mode = "one_shot", .trace_trimmed = true}, true},
      {{.mode = "evidence_retrieval", .budget_tripped = true}, true},
      // The extract counts matter in their own mode only, and only in pairs.
      {{.mode = "evidence_retrieval", .chunk_count = 4, .chunks_extracted = 2}, false},
      {{.mode = "evidence_extract", .chunk_count = 4, .chunks_extracted = 2}, true},
      {{.mode = "evidence_extract", .chunks_extracted = 2}, false},
      {{.mode = "evidence_extract", .records_total = 5, .records_delivered = 5, .slice_count = 3, .slices_judged = 2}, true},
      {{.mode = "evidence_extract", .evidence_incomplete = true}, true},
      {{.mode = "evidence_extract", .evidence_incomplete = false}, false},
  };
  for (const auto& c : traces) EXPECT_EQ(c.trace.IsPartial(), c.partial) << Written(c.trace);

  // Failure-only needs both halves: at least one failed question and no category. The empty
  // payload therefore does not qualify, and adding a category to one that does ends it.
  SessionEvalCompletedPayloadV4 payload;
  EXPECT_FALSE(payload.IsFailureOnly());
  payload.failed_questions.push_back({.code = "chat_error"});
  EXPECT_TRUE(payload.IsFailureOnly());
  payload.categories.push_back({.name = "c"});
  EXPECT_FALSE(payload.IsFailureOnly());

  // A member named after a computed one, in any casing, is skipped.
  const std::string with_computed = R"({"policy_version":"coverage-v2","IsComplete":false,"is_complete":false})";
  // The text claims false in two spellings, while a coverage with only a policy version computes
  // true. The read must succeed and give the plain record, so the sender's claim has no effect.
  EXPECT_EQ(json::Read<EvalEvidenceCoverage>(with_computed, json::HubOptions()).value(),
            EvalEvidenceCoverage{.policy_version = "coverage-v2"});
  EXPECT_EQ(json::Read<EvalTraceCoverage>(R"({"mode":"one_shot","IsPartial":true})").value(), EvalTraceCoverage{.mode = "one_shot"});
  // Each name is searched for in all three texts, in the snake case of the wire and in the casing
  // of the method, so that a computed member cannot slip out under either. By now the payload
  // holds both a failure and a category.
  for (const std::string& text : {Written(payload), Written(EvalEvidenceCoverage{}), Written(EvalTraceCoverage{})}) {
    for (const char* name : {"is_complete", "IsComplete", "is_partial", "is_failure_only", "IsFailureOnly"}) {
      EXPECT_EQ(text.find(name), std::string::npos) << text;
    }
  }
}

// Printed forms end up in places such as logs, so the token is masked there, although the written
// JSON carries it.
TEST(EvalAssessmentRecordsTest, ThePayloadsPrintedFormHidesTheScopeToken) {
  // Both records hold the same token, so one search over the joined text covers them both.
  SessionEvalCompletedPayloadV4 payload{.eval_run_id = "r1", .judge_model = "m", .evidence_scope_token = "tok-secret-1"};
  JudgeFactPayload fact{.category = "c", .fact = "f", .source_eval_run_id = "r1", .evidence_scope_token = "tok-secret-1"};
  std::ostringstream streamed;
  streamed << payload << " " << fact;
  // Streaming and fmt formatting are separate ways to print a record, and a mask in one would not
  // prove the other, so both texts are checked.
  for (const std::string& text : {streamed.str(), fmt::format("{} {}", payload, fact)}) {
    EXPECT_EQ(text.find("tok-secret-1"), std::string::npos) << text;
    EXPECT_NE(text.find("EvidenceScopeToken = ***"), std::string::npos) << text;
  }
  // The other members stay readable; only the token is replaced.
  EXPECT_NE(payload.ToString().find("EvalRunId = r1"), std::string::npos);
  payload.evidence_scope_token.reset();
  // Without a token there is no mask either, so the printed form still tells whether one was set.
  EXPECT_EQ(payload.ToString().find("***"), std::string::npos);
}

}  // namespace
}  // namespace drav
