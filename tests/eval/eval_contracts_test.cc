/*
 * Feeds hand-built evaluation records to EvalContract::Validate and compares the message it
 * returns, where no message means the record is accepted. Small builders supply records that fit
 * the rules, and a case then changes a field or two, so the expected text shows which rule spoke.
 * Since a single message comes back, cases that break several rules also fix the order in which
 * the rules are checked. The records nest: a question assessment carries trace coverage, evidence
 * coverage and obligations, and their messages return with the question id added. Other tests
 * cover the word lists chosen by policy version and the ids derived from an obligation's anchor
 * and title.
 */
#include "eval/eval_contracts.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval/eval_obligations.h"
#include "eval/eval_vocabularies.h"

namespace drav {
namespace {

// Parentheses matter here: they ask for 64 copies of 'a', while braces would build a two-character
// string. The rules in these tests look at the shape of a digest, 64 lower-case hex characters, so
// no matching content is needed.
const std::string kContractDigest(64, 'a');

// The smallest record the one_shot mode accepts. Lengths of 0 are allowed, but the limit must be
// at least 1, and the fields are set explicitly because a missing one is refused.
EvalTraceCoverage ContractOneShotTrace() {
  EvalTraceCoverage t;
  t.mode = "one_shot";
  t.trace_trimmed = false;
  t.trace_chars = 0;
  t.trace_total_chars = 0;
  t.trace_limit_chars = 1;
  return t;
}

// Bytes and iterations sit exactly at their ceilings, 100 of 100 and 2 of 2, so a case needs to
// add only one to go out of range.
EvalTraceCoverage ContractRetrievalTrace() {
  EvalTraceCoverage t;
  t.mode = "evidence_retrieval";
  t.budget_tripped = false;
  t.delivered_bytes = 100;
  t.budget_bytes = 100;
  t.iterations_used = 2;
  t.max_iterations = 2;
  t.tool_calls = 0;
  t.max_tool_calls = 4;
  return t;
}

// Describes a complete extract, with all 5 chunks and all 10 records accounted for. The slice and
// prescreen fields stay unset, which the rules accept.
EvalTraceCoverage ContractExtractTrace() {
  EvalTraceCoverage t;
  t.mode = "evidence_extract";
  t.chunk_count = 5;
  t.chunks_extracted = 5;
  t.records_total = 10;
  t.records_delivered = 10;
  return t;
}

// Sets nothing but the policy, so there is no stop reason and no omission. The assessment rules
// treat such a record as complete, which several cases below depend on.
EvalEvidenceCoverage ContractCoverage(std::string policy) {
  EvalEvidenceCoverage c;
  c.policy_version = std::move(policy);
  return c;
}

// The citation points at entry 4 and the anchor at entry 3 because a citation that repeats the
// anchor is refused. Status and title are parameters since they are what the cases vary most.
EvalObligationResult ContractObligation(std::string status, std::string title = "Run the tests") {
  EvalObligationResult o;
  o.title = std::move(title);
  o.origin = "plan";
  o.status = std::move(status);
  o.anchor = EvalEvidenceCitation{"AgentSession-x@3", kContractDigest};
  o.citations = std::vector<EvalEvidenceCitation>{{"AgentSession-x@4", kContractDigest}};
  // Derived last, from the anchor and title already stored. A case that changed either afterwards
  // would leave a stale id and could fail on the id rule, so titles are passed in as arguments.
  o.id = EvalObligationRules::DeriveId(o.anchor->ref, o.title);
  return o;
}

// Leaves the outcome unset, which the rules read as assessed; that is why a score and a matching
// verdict must be present.
EvalQuestionAssessment ContractAssessed(int32_t score = 4, std::string verdict = "pass") {
  EvalQuestionAssessment a;
  a.category = "quality";
  a.question_id = "q1";
  a.score = score;
  a.verdict = std::move(verdict);
  a.finding = "fine";
  return a;
}

// One row of a rule table. The record is built by a function when the row runs, so rows share no
// state; an empty expected value means the record must be accepted, and the name identifies the
// row when a check fails.
template <class T>
struct ContractCase {
  const char* name;
  std::function<T()> make;
  std::optional<std::string> expected;
};

TEST(EvalVocabulariesTest, EachPolicyAdmitsItsOwnWordsExactly) {
  struct WordCase {
    EvalWordSet set;
    std::string_view word;
    bool member;
  };
  // The lists grow with the policy: token_budget is unknown to coverage-v1 and known to
  // coverage-v2, and records_not_delivered appears with coverage-v3. Words match by exact case.
  // The last row gives a policy name in capitals, which still admits a word that coverage-v2
  // refuses, so an unrecognised policy does not fall back to the v2 list.
  const WordCase cases[] = {
      {EvalOutcomes::kKnown, "assessed", true},
      {EvalOutcomes::kKnown, "Assessed", false},
      {EvalOutcomes::kKnown, "not_applicable", true},
      {EvalStopReasons::ForPolicy("coverage-v1"), "judge_stopped", true},
      {EvalStopReasons::ForPolicy("coverage-v1"), "token_budget", false},
      {EvalStopReasons::ForPolicy("coverage-v2"), "token_budget", true},
      {EvalStopReasons::ForPolicy("coverage-v2"), "no_tool_calling", true},
      {EvalStopReasons::ForPolicy("coverage-v2"), "Judge_stopped", false},
      {EvalOmissionKinds::ForPolicy("coverage-v1"), "trace_tail_trimmed", true},
      {EvalOmissionKinds::ForPolicy("coverage-v1"), "scope_incomplete", false},
      {EvalOmissionKinds::ForPolicy("coverage-v2"), "scope_incomplete", true},
      {EvalOmissionKinds::ForPolicy("coverage-v2"), "records_not_delivered", false},
      {EvalOmissionKinds::ForPolicy("coverage-v3"), "records_not_delivered", true},
      {EvalOmissionKinds::ForPolicy("COVERAGE-V1"), "chunks_not_extracted", true},
  };
  for (const WordCase& c : cases) EXPECT_EQ(c.set.Contains(c.word), c.member) << c.word;
  // The sizes catch a word added or removed that no row above mentions; a deliberate change to a
  // list has to update its number here.
  EXPECT_EQ(EvalOmissionKinds::kCoverageV1.size(), 9u);
  EXPECT_EQ(EvalOmissionKinds::kCoverageV2.size(), 13u);
  EXPECT_EQ(EvalOmissionKinds::kCoverageV3.size(), 15u);
  EXPECT_EQ(EvalStopReasons::kKnown.size(), 7u);
}

TEST(EvalContractTest, TraceCoverageRulesApplyPerModeInOrder) {
  const std::vector<ContractCase<EvalTraceCoverage>> cases = {
      {"minimal one-shot", [] { return ContractOneShotTrace(); }, std::nullopt},
      {"limit 0",
       [] {
         auto t = ContractOneShotTrace();
         // The lengths are also 0 and allowed, so the limit is the sole broken rule.
         t.trace_limit_chars = 0;
         return t;
       },
       "trace_limit_chars must be positive"},
      {"one-shot field missing",
       [] {
         auto t = ContractOneShotTrace();
         t.trace_chars.reset();
         return t;
       },
       "one_shot requires all one_shot fields"},
      {"one-shot with turns",
       [] {
         auto t = ContractOneShotTrace();
         t.turns_fetched = 1;
         return t;
       },
       "one_shot must not carry turn_navigating fields"},
      {"one-shot with tool calls",
       [] {
         auto t = ContractOneShotTrace();
         // One of the two tool call fields is enough to be refused in this mode.
         t.max_tool_calls = 1;
         return t;
       },
       "tool_calls and max_tool_calls belong to evidence_retrieval"},
      {"one-shot with evidence_incomplete",
       [] {
         auto t = ContractOneShotTrace();
         // Even false is refused: the rule looks at whether the field is set, not at its value.
         t.evidence_incomplete = false;
         return t;
       },
       "the evidence_extract fields belong to evidence_extract"},
      {"negative chars",
       [] {
         auto t = ContractOneShotTrace();
         // Both lengths are negative and the message names trace_chars, which shows it is checked
         // before the total.
         t.trace_chars = -1;
         t.trace_total_chars = -1;
         return t;
       },
       "trace_chars must be non-negative"},
      {"negative total",
       [] {
         auto t = ContractOneShotTrace();
         // The total is now below trace_chars as well, yet the message is about the sign and not
         // about how the two compare.
         t.trace_total_chars = -1;
         return t;
       },
       "trace_total_chars must be non-negative"},
      {"retrieval at its budget", [] { return ContractRetrievalTrace(); }, std::nullopt},
      {"retrieval one byte over",
       [] {
         auto t = ContractRetrievalTrace();
         // 101 delivered against a budget of 100 is one too many; the unchanged builder record
         // shows that exactly 100 passes.
         t.delivered_bytes = 101;
         return t;
       },
       "delivered_bytes out of range"},
      {"retrieval field missing",
       [] {
         auto t = ContractRetrievalTrace();
         // Unset is not read as false; the mode wants the flag stated either way.
         t.budget_tripped.reset();
         return t;
       },
       "evidence_retrieval requires budget_tripped, delivered_bytes, budget_bytes, iterations_used, "
       "max_iterations, tool_calls and max_tool_calls"},
      {"retrieval with turns",
       [] {
         auto t = ContractRetrievalTrace();
         t.turns_total = 3;
         return t;
       },
       "evidence_retrieval must not carry one_shot or turns fields"},
      {"retrieval iterations over",
       [] {
         auto t = ContractRetrievalTrace();
         t.iterations_used = 3;
         return t;
       },
       "iterations_used out of range"},
      {"retrieval negative calls",
       [] {
         auto t = ContractRetrievalTrace();
         // The range has a lower end too, so a count below 0 gets the same message as one above
         // the maximum would for iterations.
         t.tool_calls = -1;
         return t;
       },
       "tool_calls out of range"},
      {"retrieval with extract field",
       [] {
         auto t = ContractRetrievalTrace();
         t.chunk_count = 1;
         return t;
       },
       "the evidence_extract fields belong to evidence_extract"},
      {"extract", [] { return ContractExtractTrace(); }, std::nullopt},
      {"extract field missing",
       [] {
         auto t = ContractExtractTrace();
         t.records_total.reset();
         return t;
       },
       "evidence_extract requires chunk_count, chunks_extracted, records_total and records_delivered"},
      {"extract with turns",
       [] {
         auto t = ContractExtractTrace();
         t.turns_fetched = 1;
         return t;
       },
       "evidence_extract must not carry the fields of another mode"},
      {"extract chunks over",
       [] {
         auto t = ContractExtractTrace();
         t.chunks_extracted = 6;
         return t;
       },
       "chunks_extracted out of range"},
      {"extract records negative",
       [] {
         auto t = ContractExtractTrace();
         // The total is what changes, but the message names records_delivered, because 10
         // delivered no longer fits within a total of -1.
         t.records_total = -1;
         return t;
       },
       "records_delivered out of range"},
      {"slice count 1",
       [] {
         auto t = ContractExtractTrace();
         // Both slice fields are set and agree, so the count itself is at fault: one slice is no
         // slicing, and that is expressed by leaving both fields unset.
         t.slice_count = 1;
         t.slices_judged = 1;
         return t;
       },
       "slice_count must be null or at least 2"},
      {"slice count alone",
       [] {
         auto t = ContractExtractTrace();
         t.slice_count = 3;
         return t;
       },
       "slice_count and slices_judged must be set together"},
      {"slices over",
       [] {
         auto t = ContractExtractTrace();
         // Four judged out of three is out of range; the pair is complete and the count is above
         // 1, so the earlier slice rules stay quiet.
         t.slice_count = 3;
         t.slices_judged = 4;
         return t;
       },
       "slices_judged out of range"},
      {"negative prescreen",
       [] {
         auto t = ContractExtractTrace();
         t.prescreen_candidates = -1;
         return t;
       },
       "prescreen_candidates must be non-negative"},
      {"capital mode",
       [] {
         auto t = ContractOneShotTrace();
         // Modes match by exact case, and the message quotes the value as it was given.
         t.mode = "One_shot";
         return t;
       },
       "unknown mode 'One_shot'"},
      {"empty mode",
       [] {
         auto t = ContractOneShotTrace();
         t.mode = "";
         return t;
       },
       "unknown mode ''"},
  };
  for (const auto& c : cases) EXPECT_EQ(EvalContract::Validate(c.make()), c.expected) << c.name;
}

TEST(EvalContractTest, TraceCoverageIsPartialOnATripOrATrimOrAShortExtract) {
  auto trimmed = ContractOneShotTrace();
  // The flag alone makes the coverage partial; both lengths are still 0 and nothing compares them
  // to reach that answer.
  trimmed.trace_trimmed = true;
  EXPECT_TRUE(trimmed.IsPartial());
  auto extract = ContractExtractTrace();
  EXPECT_FALSE(extract.IsPartial());
  // All chunks and records are still counted as present, so the flag by itself turns a full
  // extract into a partial one.
  extract.evidence_incomplete = true;
  EXPECT_TRUE(extract.IsPartial());
}

TEST(EvalContractTest, EvidenceCoverageRulesUseThePolicyVocabularies) {
  const std::vector<ContractCase<EvalEvidenceCoverage>> cases = {
      {"empty v1", [] { return ContractCoverage("coverage-v1"); }, std::nullopt},
      {"policy of 64", [] { return ContractCoverage(std::string(64, 'p')); }, std::nullopt},
      {"policy of 65", [] { return ContractCoverage(std::string(65, 'p')); },
       "policy_version must be non-empty and at most 64 characters"},
      {"blank policy", [] { return ContractCoverage(" \t"); },
       "policy_version must be non-empty and at most 64 characters"},
      {"token_budget under v1",
       [] {
         auto c = ContractCoverage("coverage-v1");
         // The same stop reason is refused here and accepted in the next case, where just the
         // policy differs.
         c.stop_reason = "token_budget";
         return c;
       },
       "stop_reason 'token_budget' is unknown"},
      {"token_budget under v2",
       [] {
         auto c = ContractCoverage("coverage-v2");
         c.stop_reason = "token_budget";
         return c;
       },
       std::nullopt},
      {"2000 sources",
       [] {
         auto c = ContractCoverage("coverage-v2");
         // Exactly 2000 entries is the largest list accepted. The entries are all equal, so
         // repeats are not an error.
         c.sources_consulted = std::vector<std::string>(2000, "AgentSession-a");
         return c;
       },
       std::nullopt},
      {"2001 bad sources fail on size first",
       [] {
         auto c = ContractCoverage("coverage-v2");
         // Each entry is also an invalid source id, but the size is reported, so the length is
         // checked before any entry is looked at.
         c.sources_unavailable = std::vector<std::string>(2001, "abc");
         return c;
       },
       "a source list exceeds 2000"},
      {"201 citations",
       [] {
         auto c = ContractCoverage("coverage-v2");
         // The entries are identical and valid, so the limit counts entries and not distinct
         // references.
         c.citations = std::vector<EvalEvidenceCitation>(201, {"AgentSession-a@1", std::nullopt});
         return c;
       },
       "citations exceeds 200"},
      {"201 omissions",
       [] {
         auto c = ContractCoverage("coverage-v2");
         c.omissions =
             std::vector<EvalEvidenceOmission>(201, {"field_elided", std::nullopt, std::nullopt, std::nullopt});
         return c;
       },
       "omissions exceeds 200"},
      {"bad source",
       [] {
         auto c = ContractCoverage("coverage-v2");
         // The first source is good, so the message has to come from the second, which it quotes
         // by value rather than by position.
         c.sources_consulted = {{"AgentSession-a", "abc"}};
         return c;
       },
       "'abc' is not a source id"},
      {"citation without digest",
       [] {
         auto c = ContractCoverage("coverage-v2");
         // A digest is optional for these citations, unlike an obligation's anchor, where leaving
         // it out is an error.
         c.citations = {{{"AgentSession-a@1", std::nullopt}}};
         return c;
       },
       std::nullopt},
      {"citation bad ref",
       [] {
         auto c = ContractCoverage("coverage-v2");
         // Positions in messages start at 0, so [1] is the second citation.
         c.citations = {{{"AgentSession-a@1", std::nullopt}, {"nope", std::nullopt}}};
         return c;
       },
       "citations[1].ref is not an evidence ref"},
      {"citation digest 63",
       [] {
         auto c = ContractCoverage("coverage-v2");
         // One character short. The next case has the right length but capital letters, and both
         // get the same message.
         c.citations = {{{"AgentSession-a@1", std::string(63, 'a')}}};
         return c;
       },
       "citations[0].digest must be 64 lower-case hex characters"},
      {"citation digest upper",
       [] {
         auto c = ContractCoverage("coverage-v2");
         c.citations = {{{"AgentSession-a@1", std::string(64, 'A')}}};
         return c;
       },
       "citations[0].digest must be 64 lower-case hex characters"},
      {"scope_incomplete under v1",
       [] {
         auto c = ContractCoverage("coverage-v1");
         c.omissions = {{{"scope_incomplete", std::nullopt, std::nullopt, std::nullopt}}};
         return c;
       },
       "omissions[0].kind 'scope_incomplete' is unknown"},
      {"chunks_not_extracted under v2",
       [] {
         auto c = ContractCoverage("coverage-v2");
         // The kind belongs to coverage-v3, so the same omission fails here and passes in the case
         // that follows.
         c.omissions = {{{"chunks_not_extracted", std::nullopt, std::nullopt, std::nullopt}}};
         return c;
       },
       "omissions[0].kind 'chunks_not_extracted' is unknown"},
      {"chunks_not_extracted under v3",
       [] {
         auto c = ContractCoverage("coverage-v3");
         c.omissions = {{{"chunks_not_extracted", std::nullopt, std::nullopt, std::nullopt}}};
         return c;
       },
       std::nullopt},
      {"count 0",
       [] {
         auto c = ContractCoverage("coverage-v2");
         // A count may be left out, but one that is given has to be at least 1; 0 would record an
         // omission of nothing.
         c.omissions = {{{"field_elided", 0, std::nullopt, std::nullopt}}};
         return c;
       },
       "omissions[0].count must be at least 1"},
      {"omission bad ref",
       [] {
         auto c = ContractCoverage("coverage-v2");
         c.omissions = {{{"field_elided", 1, "x", std::nullopt}}};
         return c;
       },
       "omissions[0].ref is not an evidence ref"},
      {"detail of 500 astral halves",
       [] {
         auto c = ContractCoverage("coverage-v2");
         std::string d;
         // Each character takes four UTF-8 bytes and two UTF-16 units, so 250 of them make 1000
         // bytes but 500 units. Passing shows that the limit of 500 is not counted in bytes.
         for (int i = 0; i < 250; ++i) d += "\xF0\x9F\x98\x80";
         c.omissions = {{{"field_elided", std::nullopt, std::nullopt, d}}};
         return c;
       },
       std::nullopt},
      {"detail of 501",
       [] {
         auto c = ContractCoverage("coverage-v2");
         c.omissions = {{{"field_elided", std::nullopt, std::nullopt, std::string(501, 'd')}}};
         return c;
       },
       "omissions[0].detail exceeds 500 characters"},
      {"null lists read as empty",
       [] {
         auto c = ContractCoverage("coverage-v2");
         // An unset list is as good as an empty one here, whereas an obligation's own citations
         // must be present.
         c.citations.reset();
         c.omissions.reset();
         c.sources_consulted.reset();
         return c;
       },
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EvalContract::Validate(c.make()), c.expected) << c.name;
}

TEST(EvalContractTest, ObligationRulesReachTheCallerWithTheQuestion) {
  // Wraps obligations in an otherwise valid question. Without an outcome it starts from the scored
  // builder; with one it starts from a blank record, because the outcomes used here refuse a score
  // and a verdict.
  auto with = [](std::vector<EvalObligationResult> obligations, std::optional<std::string> outcome = std::nullopt) {
    EvalQuestionAssessment a = outcome ? EvalQuestionAssessment{} : ContractAssessed();
    if (outcome) {
      a.category = "quality";
      a.question_id = "q1";
      a.finding = "fine";
      a.outcome = outcome;
    }
    // Assigned even when the list is empty, so the field is present with no entries. That is what
    // the empty list case needs, since the rule tells an omitted list from an empty one.
    a.obligations = std::move(obligations);
    return a;
  };
  // Declared before the table because its lambdas capture by reference and read the title only
  // when the loop calls them.
  const std::string title_256(256, 't');
  // The row with 51 entries also has empty titles and repeated ids, yet the message is about the
  // count, so the list's length is checked first. A title of a single space counts as empty.
  const std::vector<ContractCase<EvalQuestionAssessment>> cases = {
      {"one verified", [&] { return with({ContractObligation("verified")}); }, std::nullopt},
      {"empty list", [&] { return with({}); }, "obligations must be omitted rather than empty for 'q1'"},
      {"51 entries", [&] { return with(std::vector<EvalObligationResult>(51, ContractObligation("verified", ""))); },
       "obligations exceeds 50 for 'q1'"},
      {"not applicable", [&] { return with({ContractObligation("verified")}, "not_applicable"); },
       "obligations cannot accompany outcome not_applicable for 'q1'"},
      {"empty title", [&] { return with({ContractObligation("verified", " ")}); },
       "obligations[0].title must be non-empty for 'q1'"},
      {"title of 256 bytes", [&] { return with({ContractObligation("verified", title_256)}); }, std::nullopt},
      {"title of 257 bytes in three-byte characters",
       [&] {
         std::string t;
         // 86 characters of three bytes each make 258 bytes, above the limit of 256, although the
         // character count is far below it. Titles are therefore measured in bytes, unlike an
         // omission's detail.
         for (int i = 0; i < 86; ++i) t += "\xE2\x82\xAC";
         return with({ContractObligation("verified", t)});
       },
       "obligations[0].title exceeds 256 bytes for 'q1'"},
      {"long note",
       [&] {
         auto o = ContractObligation("verified");
         // One byte over; notes share the limit of 256 bytes with titles.
         o.note = std::string(257, 'n');
         return with({o});
       },
       "obligations[0].note exceeds 256 bytes for 'q1'"},
      {"origin",
       [&] {
         auto o = ContractObligation("verified");
         o.origin = "Plan";
         return with({o});
       },
       "obligations[0].origin 'Plan' is unknown for 'q1'"},
      {"status", [&] { return with({ContractObligation("done")}); },
       "obligations[0].status 'done' is unknown for 'q1'"},
      {"no anchor",
       [&] {
         auto o = ContractObligation("verified");
         // A missing anchor gets the same message as one with a bad reference, not a message of
         // its own.
         o.anchor.reset();
         return with({o});
       },
       "obligations[0].anchor.ref is not an evidence ref for 'q1'"},
      {"anchor without digest",
       [&] {
         auto o = ContractObligation("verified");
         o.anchor->digest.reset();
         return with({o});
       },
       "obligations[0].anchor.digest must be 64 lower-case hex characters for 'q1'"},
      {"null citations",
       [&] {
         auto o = ContractObligation("verified");
         // Unset is not the same as empty here: an unverified obligation may have an empty list,
         // as a later case shows, but not a missing one.
         o.citations.reset();
         return with({o});
       },
       "obligations[0].citations must be an array for 'q1'"},
      {"five citations",
       [&] {
         auto o = ContractObligation("verified");
         // The copies are all valid, so the limit of 4 is what fails.
         o.citations->resize(5, o.citations->front());
         return with({o});
       },
       "obligations[0].citations exceeds 4 for 'q1'"},
      {"citation ref",
       [&] {
         auto o = ContractObligation("verified");
         o.citations->front().ref = "x";
         return with({o});
       },
       "obligations[0].citations holds a value that is not an evidence ref for 'q1'"},
      {"citation digest upper",
       [&] {
         auto o = ContractObligation("verified");
         o.citations->front().digest = std::string(64, 'A');
         return with({o});
       },
       "obligations[0].citations digest must be 64 lower-case hex characters for 'q1'"},
      {"claimed citing only its anchor",
       [&] {
         auto o = ContractObligation("claimed");
         // The sole citation now points where the anchor does. The anchor cannot serve as its own
         // support, even for a status of claimed.
         o.citations->front().ref = o.anchor->ref;
         return with({o});
       },
       "obligations[0].citations repeats the anchor for 'q1'"},
      {"decisive without citation",
       [&] {
         auto o = ContractObligation("not_done");
         // A decisive status such as not_done must be backed by something other than the anchor.
         // For unverified an empty list is accepted.
         o.citations->clear();
         return with({o});
       },
       "obligations[0] is not_done and needs at least one citation besides its anchor for 'q1'"},
      {"wrong id",
       [&] {
         auto o = ContractObligation("verified");
         // The id has the right form, so the refusal comes from deriving it again from the anchor
         // and title and comparing.
         o.id = "ob:0000000000000000";
         return with({o});
       },
       "obligations[0].id does not match its anchor and title for 'q1'"},
      {"same title up to spacing",
       [&] {
         // Both titles reduce to "Run the tests" once outer spaces are trimmed and inner runs
         // collapsed. With the same anchor they get the same id, which is how the repeat is found.
         return with(
             {ContractObligation("verified", "Run the tests"), ContractObligation("verified", " Run  the\ttests ")});
       },
       "obligations[1].id is a duplicate for 'q1'"},
      {"only unverified when assessed",
       [&] {
         // The obligation is acceptable by itself; what fails is the question, which claims to be
         // assessed while none of its obligations is settled.
         auto o = ContractObligation("unverified");
         o.citations->clear();
         return with({o});
       },
       "an assessed outcome with obligations needs at least one decisive status for 'q1'"},
      {"only unverified when evidence is insufficient",
       [&] {
         auto o = ContractObligation("unverified");
         o.citations->clear();
         auto a = with({o}, "insufficient_evidence");
         a.evidence_coverage = ContractCoverage("coverage-v2");
         // Needed because an insufficient_evidence outcome cannot sit beside complete coverage-v2
         // coverage; the budget stop makes the coverage incomplete.
         a.evidence_coverage->stop_reason = "byte_budget";
         return a;
       },
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EvalContract::Validate(c.make()), c.expected) << c.name;
}

TEST(EvalContractTest, ObligationIdsHashTheAnchorAndTheCollapsedTitle) {
  // The literal fixes the derivation itself. A change to the hash, its input or its length would
  // alter ids that other records may already hold, and would fail here.
  EXPECT_EQ(EvalObligationRules::DeriveId("AgentSession-x@3", "Run the tests"), "ob:b78e0910f99c7ee6");
  // The title starts with a no-break space, written as two UTF-8 bytes, and also has a newline and
  // extra spaces. All of it is trimmed or collapsed before hashing, so the id is unchanged.
  EXPECT_EQ(EvalObligationRules::DeriveId("AgentSession-x@3", "\xC2\xA0Run\n the tests  "), "ob:b78e0910f99c7ee6");
  EXPECT_NE(EvalObligationRules::DeriveId("AgentSession-x@4", "Run the tests"), "ob:b78e0910f99c7ee6");
  EXPECT_TRUE(EvalObligationRules::IsDecisive("dropped"));
  EXPECT_FALSE(EvalObligationRules::IsDecisive("unverified"));
  EXPECT_FALSE(EvalObligationRules::IsDecisive("Verified"));
}

TEST(EvalContractTest, AssessmentRulesReportTheEarliestBrokenOne) {
  // Supplies the omission that a trimmed one-shot trace needs when evidence coverage is present.
  auto coverage_with_tail = [] {
    auto c = ContractCoverage("coverage-v1");
    c.omissions = {{{"trace_tail_trimmed", std::nullopt, std::nullopt, std::nullopt}}};
    return c;
  };
  // Clears score and verdict together with the change of outcome, since an outcome other than
  // assessed refuses both.
  auto unassessed = [](std::string outcome) {
    EvalQuestionAssessment a = ContractAssessed();
    a.outcome = std::move(outcome);
    a.score.reset();
    a.verdict.reset();
    return a;
  };
  // Rows follow the order of the checks roughly from plain fields to rules that join two records.
  // In the score rows 6 is out of range, while 3 is in range but does not go with pass.
  const std::vector<ContractCase<EvalQuestionAssessment>> cases = {
      {"no outcome is assessed", [] { return ContractAssessed(); }, std::nullopt},
      {"blank category",
       [] {
         auto a = ContractAssessed();
         // The question id is empty too, so the message shows that the category is checked first.
         // A single space counts as blank.
         a.category = " ";
         a.question_id = "";
         return a;
       },
       "category must be non-empty"},
      {"blank question",
       [] {
         auto a = ContractAssessed();
         a.question_id = "\n";
         return a;
       },
       "question_id must be non-empty"},
      {"capital outcome",
       [] {
         auto a = ContractAssessed();
         a.outcome = "Assessed";
         return a;
       },
       "outcome 'Assessed' is unknown for 'q1'"},
      {"spaces finding",
       [] {
         auto a = ContractAssessed();
         a.finding = "   ";
         return a;
       },
       "finding must be non-empty for 'q1'"},
      {"no score",
       [] {
         auto a = ContractAssessed();
         a.score.reset();
         return a;
       },
       "score must be 1..5 when assessed for 'q1'"},
      {"score 6", [] { return ContractAssessed(6, "pass"); }, "score must be 1..5 when assessed for 'q1'"},
      {"3 with pass", [] { return ContractAssessed(3, "pass"); }, "verdict 'pass' does not match score 3 for 'q1'"},
      {"3 with no verdict",
       [] {
         auto a = ContractAssessed(3);
         // A missing verdict appears in the message as an empty quoted word instead of getting a
         // rule of its own.
         a.verdict.reset();
         return a;
       },
       "verdict '' does not match score 3 for 'q1'"},
      {"not applicable with a score",
       [] {
         // Score and verdict are both forbidden under this outcome and do not match each other
         // either; the score is what gets reported.
         auto a = ContractAssessed(2, "pass");
         a.outcome = "not_applicable";
         return a;
       },
       "score must be null when outcome is not_applicable for 'q1'"},
      {"not applicable with a verdict",
       [&] {
         auto a = unassessed("not_applicable");
         a.verdict = "warn";
         return a;
       },
       "verdict must be null when outcome is not_applicable for 'q1'"},
      {"bad trace before bad tag",
       [] {
         auto a = ContractAssessed();
         a.trace_coverage = ContractOneShotTrace();
         a.trace_coverage->trace_limit_chars = 0;
         // This tag is unknown as well, but the invalid trace is reported, which places the trace
         // rules before this one.
         a.obligations_not_reported = "x";
         return a;
       },
       "trace_coverage invalid for 'q1': trace_limit_chars must be positive"},
      {"bad evidence",
       [] {
         auto a = ContractAssessed();
         // The inner rule's message is passed on whole behind a prefix that names the part and the
         // question.
         a.evidence_coverage = ContractCoverage("");
         return a;
       },
       "evidence_coverage invalid for 'q1': policy_version must be non-empty and at most 64 characters"},
      {"unknown not-reported",
       [] {
         auto a = ContractAssessed();
         a.obligations_not_reported = "lost";
         return a;
       },
       "obligations_not_reported 'lost' is unknown for 'q1'"},
      {"known not-reported",
       [] {
         auto a = ContractAssessed();
         a.obligations_not_reported = "budget_stop";
         return a;
       },
       std::nullopt},
      {"strategy alone",
       [] {
         auto a = ContractAssessed();
         a.strategy = "completion";
         return a;
       },
       "strategy and strategy_version must be set together for 'q1'"},
      {"strategy pair",
       [] {
         auto a = ContractAssessed();
         a.strategy = "completion";
         a.strategy_version = "1";
         return a;
       },
       std::nullopt},
      {"strategy of 65",
       [] {
         auto a = ContractAssessed();
         a.strategy = std::string(65, 's');
         // The version is set so that the rule about setting both fields cannot answer first; the
         // 65 characters are then the fault.
         a.strategy_version = "1";
         return a;
       },
       "strategy must be 1-64 characters of a-z 0-9 _ - for 'q1'"},
      {"strategy with a dot",
       [] {
         auto a = ContractAssessed();
         a.strategy = "a.b";
         a.strategy_version = "1";
         return a;
       },
       "strategy must be 1-64 characters of a-z 0-9 _ - for 'q1'"},
      {"strategy version upper",
       [] {
         auto a = ContractAssessed();
         a.strategy = "a";
         a.strategy_version = "V1";
         return a;
       },
       "strategy_version must be 1-64 characters of a-z 0-9 _ - for 'q1'"},
      {"slices judged 0",
       [] {
         auto a = ContractAssessed();
         a.trace_coverage = ContractExtractTrace();
         a.trace_coverage->slice_count = 2;
         // Zero is within range for the trace itself but means no slice was judged, which an
         // assessed outcome contradicts. The record also lacks the coverage-v3 part an extract
         // needs, so this rule comes before that one.
         a.trace_coverage->slices_judged = 0;
         return a;
       },
       "trace_coverage.slices_judged = 0 needs outcome insufficient_evidence for 'q1'"},
      {"rules version alone",
       [] {
         auto a = ContractAssessed();
         a.prescreen_rules_version = 1;
         return a;
       },
       "decided_by and prescreen_rules_version must be set together for 'q1'"},
      {"extract without v3",
       [] {
         auto a = ContractAssessed();
         // Extract mode and coverage-v3 require each other; this case has the mode without the
         // policy, and the next has the policy without the mode.
         a.trace_coverage = ContractExtractTrace();
         return a;
       },
       "trace_coverage.mode evidence_extract requires a coverage-v3 record for 'q1'"},
      {"v3 without extract",
       [] {
         auto a = ContractAssessed();
         a.evidence_coverage = ContractCoverage("coverage-v3");
         return a;
       },
       "a coverage-v3 record belongs to trace_coverage.mode evidence_extract for 'q1'"},
      {"insufficient beside complete v2",
       [&] {
         auto a = unassessed("insufficient_evidence");
         // No omission and no stop reason make this coverage complete, so it contradicts a
         // question left open for lack of evidence.
         a.evidence_coverage = ContractCoverage("coverage-v2");
         return a;
       },
       "evidence_coverage cannot be complete when outcome is insufficient_evidence for 'q1'"},
      {"insufficient beside complete v3 of an extract",
       [&] {
         auto a = unassessed("insufficient_evidence");
         // Complete coverage is accepted here with the same outcome, because an extract can
         // deliver everything and still not settle the question.
         a.evidence_coverage = ContractCoverage("coverage-v3");
         a.trace_coverage = ContractExtractTrace();
         return a;
       },
       std::nullopt},
      {"evidence_incomplete disagreeing",
       [] {
         auto a = ContractAssessed();
         a.evidence_coverage = ContractCoverage("coverage-v3");
         a.trace_coverage = ContractExtractTrace();
         // The coverage has no omission and counts as complete, so the flag would have to be
         // false; true contradicts it.
         a.trace_coverage->evidence_incomplete = true;
         return a;
       },
       "trace_coverage.evidence_incomplete must equal !evidence_coverage.IsComplete for 'q1'"},
      {"retrieval beside v1",
       [] {
         auto a = ContractAssessed();
         a.evidence_coverage = ContractCoverage("coverage-v1");
         a.trace_coverage = ContractRetrievalTrace();
         return a;
       },
       "trace_coverage.mode evidence_retrieval cannot sit beside a coverage-v1 record for 'q1'"},
      {"tripped but judge stopped",
       [] {
         auto a = ContractAssessed();
         a.evidence_coverage = ContractCoverage("coverage-v2");
         // The trace says a budget ran out while the coverage says the judge stopped by choice.
         // Replacing the reason with byte_budget, as the next case does, makes the two agree.
         a.evidence_coverage->stop_reason = "judge_stopped";
         a.trace_coverage = ContractRetrievalTrace();
         a.trace_coverage->budget_tripped = true;
         return a;
       },
       "trace_coverage.budget_tripped requires a budget stop_reason for 'q1'"},
      {"tripped on the byte budget",
       [] {
         auto a = ContractAssessed();
         a.evidence_coverage = ContractCoverage("coverage-v2");
         a.evidence_coverage->stop_reason = "byte_budget";
         a.trace_coverage = ContractRetrievalTrace();
         a.trace_coverage->budget_tripped = true;
         return a;
       },
       std::nullopt},
      {"trimmed without the omission",
       [] {
         auto a = ContractAssessed();
         a.evidence_coverage = ContractCoverage("coverage-v1");
         a.trace_coverage = ContractOneShotTrace();
         // A cut trace must also be listed among the omissions, or the evidence coverage would
         // look complete. The following case adds the entry and passes.
         a.trace_coverage->trace_trimmed = true;
         return a;
       },
       "trace_coverage.trace_trimmed requires a trace_tail_trimmed omission for 'q1'"},
      {"trimmed with the omission",
       [&] {
         auto a = ContractAssessed();
         a.evidence_coverage = coverage_with_tail();
         a.trace_coverage = ContractOneShotTrace();
         a.trace_coverage->trace_trimmed = true;
         return a;
       },
       std::nullopt},
      {"trimmed without any evidence coverage",
       [] {
         auto a = ContractAssessed();
         // With no evidence coverage there is nothing to disagree with, so the trimmed flag stands
         // alone and is accepted.
         a.trace_coverage = ContractOneShotTrace();
         a.trace_coverage->trace_trimmed = true;
         return a;
       },
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EvalContract::Validate(c.make()), c.expected) << c.name;
}

TEST(EvalContractTest, APrescreenDecisionNeedsAnExtractWithNothingLeftToJudge) {
  // Builds a question settled by the prescreen without a judge: complete coverage-v3 evidence, a
  // full extract, and 0 candidates left to look at. With a score of 5 it is valid, and each case
  // below takes one of these conditions away.
  auto decided = [](int32_t score) {
    EvalQuestionAssessment a = ContractAssessed(score, "pass");
    a.decided_by = "prescreen";
    a.prescreen_rules_version = 1;
    a.evidence_coverage = ContractCoverage("coverage-v3");
    a.trace_coverage = ContractExtractTrace();
    a.trace_coverage->prescreen_candidates = 0;
    return a;
  };
  // Score 4 with pass is valid for an ordinary assessment, but a prescreen decision must have the
  // top score of 5 or be not_applicable.
  const std::vector<ContractCase<EvalQuestionAssessment>> cases = {
      {"top score", [&] { return decided(5); }, std::nullopt},
      {"score 4", [&] { return decided(4); },
       "decided_by admits only an assessed pass at the top score or not_applicable for 'q1'"},
      {"not applicable",
       [&] {
         // Starts from the valid score and then drops score and verdict, because not_applicable
         // allows neither.
         auto a = decided(5);
         a.outcome = "not_applicable";
         a.score.reset();
         a.verdict.reset();
         return a;
       },
       std::nullopt},
      {"no rules version",
       [&] {
         auto a = decided(5);
         a.prescreen_rules_version.reset();
         return a;
       },
       "decided_by and prescreen_rules_version must be set together for 'q1'"},
      {"unknown decider",
       [&] {
         auto a = decided(5);
         a.decided_by = "judge";
         return a;
       },
       "decided_by 'judge' is unknown for 'q1'"},
      {"rules version 0",
       [&] {
         auto a = decided(5);
         a.prescreen_rules_version = 0;
         return a;
       },
       "prescreen_rules_version must be at least 1 for 'q1'"},
      {"v2 coverage",
       [&] {
         auto a = decided(5);
         // An extract beside coverage-v2 breaks the general mode rule too; the decided_by message
         // comes back, so its rules are checked before that one.
         a.evidence_coverage = ContractCoverage("coverage-v2");
         return a;
       },
       "decided_by requires a coverage-v3 record for 'q1'"},
      {"candidates left",
       [&] {
         auto a = decided(5);
         a.trace_coverage->prescreen_candidates = 2;
         return a;
       },
       "decided_by requires trace_coverage.prescreen_candidates = 0 for 'q1'"},
      {"sliced",
       [&] {
         auto a = decided(5);
         a.trace_coverage->slice_count = 2;
         // Both slices are judged and the pair is valid, yet slicing of any kind means a judge was
         // involved.
         a.trace_coverage->slices_judged = 2;
         return a;
       },
       "decided_by cannot sit beside a sliced judgement for 'q1'"},
      {"incomplete coverage",
       [&] {
         auto a = decided(5);
         // The stop reason makes the coverage incomplete, so finding no candidates no longer
         // proves there were none.
         a.evidence_coverage->stop_reason = "time_budget";
         return a;
       },
       "decided_by requires complete evidence_coverage for 'q1'"},
  };
  for (const auto& c : cases) EXPECT_EQ(EvalContract::Validate(c.make()), c.expected) << c.name;
}

}  // namespace
}  // namespace drav
