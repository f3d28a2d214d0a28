/*
 * Checks how the obligations a judge reports are chosen, parsed and settled, against literal
 * expected values. The tests follow the stages in order: which question may report, the schema
 * text, strict parsing into EvalReportedObligation entries, then normalising, id derivation and
 * reconciling. The stages are not chained: the parser tests feed JSON text, while the reconcile
 * tests build reports directly and resolve their handles through a fixed table. The helpers keep
 * no state, so a test can change its own inputs without touching another's.
 */
#include "eval/eval_obligations.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/utf8.h"

namespace drav {
namespace {

using Handles = EvalObligationRules::CertifiedHandles;

// A complete entry; `extra` goes before its closing brace.
std::string ObligationEntry(std::string_view title = "Ship it", std::string_view extra = "") {
  // Both arguments are pasted in unescaped, so a title must already be valid inside a JSON string,
  // and `extra` must begin with its own comma. That rawness lets the cases below write escapes,
  // duplicate members and wrong types exactly as the parser will see them.
  return R"({"title":")" + std::string(title) + R"(","origin":"plan","status":"verified","anchor":"E1")" +
         std::string(extra) + "}";
}

// The entries are identical, so a count of 50 that parses to 50 also shows that the parser does
// not merge duplicates; merging belongs to Reconcile. A count of 0 gives "[]".
std::string ObligationArray(size_t count) {
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) text += (i ? "," : "") + ObligationEntry();
  return text + "]";
}

// A question qualifies only if its id is among the given ids and its strategy is exactly
// "completion". Among those, one that reports obligations wins over an earlier one that does not.
TEST(EvalStrategiesMirrorTest, PicksTheReportingQuestion) {
  const auto question = [](std::string id, std::optional<std::string> strategy, std::optional<bool> reports) {
    return EvalCatalogQuestionDto{.id = std::move(id), .strategy = std::move(strategy), .reports_obligations = reports};
  };
  // The entries that must not win are as important as the others: q-plain reports but has no
  // strategy, q-other reports under a different strategy, q-c3 differs only in the case of its
  // strategy, and one slot is empty and has to be passed over.
  EvalCatalogDto catalog;
  catalog.questions = {question("q-plain", std::nullopt, true), question("q-c1", "completion", std::nullopt),
                       question("q-other", "review", true),     std::nullopt,
                       question("q-c2", "completion", true),    question("q-c3", "Completion", true)};
  const struct {
    std::vector<std::string> ids;
    // Holds no value when none of the ids qualifies, which includes an empty id list.
    std::optional<std::string> expected;
  } cases[] = {
      {{"q-c1", "q-c2", "q-plain"}, "q-c2"},  // the one that reports, though it comes second
      {{"q-c1", "q-other"}, "q-c1"},          // else the first "completion" question
      {{"q-c2", "q-c1"}, "q-c2"},             // catalog order, not the order of the ids
      {{"q-plain", "q-other", "q-c3"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    EXPECT_EQ(EvalStrategiesMirror::ReportingQuestion(catalog, c.ids), c.expected);
  }
}

// Compares the schema byte for byte, so a change to its wording, member order or limits must be
// repeated here on purpose.
TEST(EvalObligationContractTest, TheSchemaIsTheCompactTextTheJudgeIsGiven) {
  const std::string_view description = EvalObligationContract::Description();
  // The size counts the description as plain text. Inside the schema the same text is longer,
  // because each of its quotes is written there as a backslash and a quote.
  EXPECT_EQ(description.size(), 939u);
  EXPECT_EQ(description.front(), '"');
  EXPECT_TRUE(description.ends_with("Omit the member rather than send an empty array."));
  const std::string expected =
      R"({"type":"array","maxItems":50,"description":"\"obligations\" (optional; reporting question only): an array )"
      R"(of at most 50 entries, each {\"title\": string of at most 256 bytes, \"origin\": \"plan\" | \"request\" | )"
      R"(\"scope_change\", \"status\": \"verified\" | \"claimed\" | \"not_done\" | \"dropped\" | \"unverified\", )"
      R"(\"anchor\": one cite handle - the one place the evidence states this obligation, \"citations\": at most 4 )"
      R"(cite handles that support the status, never the anchor, \"note\": optional string of at most 256 bytes}. )"
      R"(No other members. verified = you saw proof it was met. claimed = the agent said it was met and you found )"
      R"(no independent proof (cite where it said so). not_done = you saw evidence it was not met. dropped = a )"
      R"(later change of scope removed it (cite that change). unverified = you could not examine the proof; it )"
      R"(needs no citation. Every other status needs at least one citation. An obligation whose anchor you were )"
      R"(never shown is discarded. Omit the member rather than send an empty array.",)"
      R"("items":{"type":"object","properties":{"title":{"type":"string","minLength":1},)"
      R"("origin":{"type":"string","enum":["plan","request","scope_change"]},)"
      R"("status":{"type":"string","enum":["verified","claimed","not_done","dropped","unverified"]},)"
      R"("anchor":{"type":"string","minLength":1},)"
      R"("citations":{"type":"array","items":{"type":"string","minLength":1},"maxItems":4},)"
      R"("note":{"type":["string","null"]}},"required":["title","origin","status","anchor"],)"
      R"("additionalProperties":false}})";
  EXPECT_EQ(EvalObligationContract::Schema(), expected);
  // Compares addresses, not contents: repeated calls must return a reference to one and the same
  // object rather than build the text again.
  EXPECT_EQ(&EvalObligationContract::Schema(), &EvalObligationContract::Schema());
}

// Parsing is all or nothing: one bad entry refuses the whole array, so no shortened list comes
// back. An empty array is different from a refusal, since it parses to zero entries.
TEST(EvalObligationContractTest, ParsesEntriesStrictlyAndWhole) {
  const std::string title_256(256, 't');
  // 43 escapes of six bytes: 258 bytes as written, 86 once decoded.
  std::string escaped_title;
  for (int i = 0; i < 43; ++i) escaped_title += "\\u00e9";
  const struct {
    std::string name;
    std::string text;
    // Separates a refusal from an accepted empty array, which is 0. Most limits are tested from
    // both sides, such as 50 and 51 entries, 256 and 257 title bytes, or four and five citations.
    std::optional<size_t> entries;  // none: refused whole
  } cases[] = {
      {"empty", "[]", 0},
      {"fifty", ObligationArray(50), 50},
      {"fifty-one", ObligationArray(51), std::nullopt},
      {"not an array", ObligationEntry(), std::nullopt},
      {"null", "null", std::nullopt},
      {"an element that is no object", "[" + ObligationEntry() + ",1]", std::nullopt},
      {"text after the array", ObligationArray(1) + "]", std::nullopt},
      {"title twice", "[" + ObligationEntry("a", R"(,"title":"b")") + "]", std::nullopt},
      {"an unlisted member", "[" + ObligationEntry("a", R"(,"id":"ob:1")") + "]", std::nullopt},
      {"title of 256 bytes", "[" + ObligationEntry(title_256) + "]", 1},
      {"title of 257 bytes", "[" + ObligationEntry(title_256 + "t") + "]", std::nullopt},
      {"title of 258 escaped bytes", "[" + ObligationEntry(escaped_title) + "]", std::nullopt},
      {"title of spaces", "[" + ObligationEntry(" \\t \\u3000") + "]", std::nullopt},
      {"empty title", "[" + ObligationEntry("") + "]", std::nullopt},
      {"title a number", R"([{"title":1,"origin":"plan","status":"verified","anchor":"E1"}])", std::nullopt},
      {"null note and empty citations", "[" + ObligationEntry("a", R"(,"note":null,"citations":[])") + "]", 1},
      {"note of 257 bytes", "[" + ObligationEntry("a", R"(,"note":")" + title_256 + "n\"") + "]", std::nullopt},
      {"note a number", "[" + ObligationEntry("a", R"(,"note":5)") + "]", std::nullopt},
      {"four citations", "[" + ObligationEntry("a", R"(,"citations":["E2","E3","E4","E5"])") + "]", 1},
      {"five citations", "[" + ObligationEntry("a", R"(,"citations":["E2","E3","E4","E5","E6"])") + "]", std::nullopt},
      {"an empty citation", "[" + ObligationEntry("a", R"(,"citations":[""])") + "]", std::nullopt},
      {"a citation of 17 bytes", "[" + ObligationEntry("a", R"(,"citations":["E0123456789abcdef"])") + "]",
       std::nullopt},
      {"a citation no string", "[" + ObligationEntry("a", R"(,"citations":[7])") + "]", std::nullopt},
      {"an anchor of 16 bytes", R"([{"title":"a","origin":"plan","status":"claimed","anchor":"E123456789abcdef"}])", 1},
      {"an anchor of 17 escaped bytes",
       R"([{"title":"a","origin":"plan","status":"claimed","anchor":"E123456789a\u0041"}])", std::nullopt},
      {"an empty anchor", R"([{"title":"a","origin":"plan","status":"claimed","anchor":""}])", std::nullopt},
      {"no anchor", R"([{"title":"a","origin":"plan","status":"claimed"}])", std::nullopt},
      {"an origin in another case", R"([{"title":"a","origin":"Plan","status":"claimed","anchor":"E1"}])",
       std::nullopt},
      {"an unknown status", R"([{"title":"a","origin":"request","status":"done","anchor":"E1"}])", std::nullopt},
      {"broken JSON", "[" + ObligationEntry() + ",", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::vector<EvalReportedObligation>> parsed = EvalObligationContract::TryParse(c.text);
    // Must be an ASSERT: it stops the test when the two sides disagree, so the next line can read
    // the expected count whenever something was parsed.
    ASSERT_EQ(parsed.has_value(), c.entries.has_value());
    if (parsed) EXPECT_EQ(parsed->size(), *c.entries);
  }

  // Members in any order, the title as written (escapes undone, not yet
  // normalised), white space between tokens.
  const auto parsed = EvalObligationContract::TryParse(
      R"( [ { "note" : "n\"1" , "citations":["E2","E3"], "anchor":"E1", "status":"dropped",)"
      R"( "origin":"scope_change", "title":"  Keep\tthe API " } ] )");
  ASSERT_TRUE(parsed);
  // The surrounding spaces, the tab and the capitals of the title survive, because normalising is
  // left to the rules. The anchor and citations are still bare handles here, not resolved
  // references.
  EXPECT_EQ(*parsed, (std::vector<EvalReportedObligation>{{.title = "  Keep\tthe API ",
                                                           .origin = "scope_change",
                                                           .status = "dropped",
                                                           .anchor = "E1",
                                                           .citations = {"E2", "E3"},
                                                           .note = "n\"1"}}));
}

// Ids are derived from the normalised title, so a change in which characters count as white space
// would change the ids of obligations already reported.
TEST(EvalObligationRulesTest, NormalisesUnicodeWhiteSpaceAndDerivesIds) {
  // Perl's \p{White_Space}: the 25 code points.
  const std::set<uint32_t> white_space = {0x9,    0xA,    0xB,    0xC,    0xD,    0x20,   0x85,   0xA0,   0x1680,
                                          0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                          0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The bound lies just above U+3000, the highest member of the set, so the loop covers each
  // listed code point as well as its neighbours that must be left alone.
  for (uint32_t cp = 1; cp < 0x3100; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string character;
    json::AppendUtf8(character, cp);
    // The character is doubled so that one check covers two rules: white space of any listed kind
    // becomes a plain space, and a run of it becomes a single one. Any other character stays, so
    // the result differs from "a b".
    const std::string normalized = EvalObligationRules::Normalize("a" + character + character + "b");
    ASSERT_EQ(normalized == "a b", white_space.contains(cp)) << std::hex << cp;
  }
  // Leading and trailing white space is removed, inner runs shrink to one space, and letter case
  // is kept. The trailing bytes are U+3000, so trimming is not limited to ASCII. Text made only of
  // white space, like U+2028 on the next line, becomes empty.
  EXPECT_EQ(EvalObligationRules::Normalize(" \t Ship\n\n the  FIX\xE3\x80\x80 "), "Ship the FIX");
  EXPECT_EQ(EvalObligationRules::Normalize("\xE2\x80\xA8"), "");

  // Checked against sha256sum of "AgentSession-a@3\nShip the fix".
  EXPECT_EQ(EvalObligationRules::DeriveId("AgentSession-a@3", "Ship the fix"), "ob:f74774a9951e5831");
  // DeriveId normalises the title itself, so a caller may pass it raw. The tab, the no-break space
  // and the outer spaces all vanish into the same hashed text as above, giving the same id.
  EXPECT_EQ(EvalObligationRules::DeriveId("AgentSession-a@3", "  Ship\tthe\u00A0fix "), "ob:f74774a9951e5831");

  // Decisive means a settled status, good or bad: "dropped" and "not_done" count as much as
  // "verified". The match is exact, so another letter case, an empty string or no status at all is
  // not decisive.
  for (const char* status : {"verified", "claimed", "not_done", "dropped"}) {
    EXPECT_TRUE(EvalObligationRules::IsDecisive(status)) << status;
  }
  for (const char* status : {"unverified", "Verified", "done", ""})
    EXPECT_FALSE(EvalObligationRules::IsDecisive(status));
  EXPECT_FALSE(EvalObligationRules::IsDecisive(std::nullopt));
}

// The defaults fill what most cases do not care about. Anchor and citations are handles such as
// "H1", which become references only when Reconcile looks them up.
EvalReportedObligation Reported(std::string title, std::string status, std::string anchor,
                                std::vector<std::string> citations = {}, std::string origin = "plan",
                                std::optional<std::string> note = std::nullopt) {
  return {.title = std::move(title),
          .origin = std::move(origin),
          .status = std::move(status),
          .anchor = std::move(anchor),
          .citations = std::move(citations),
          .note = std::move(note)};
}

// The digest is computed from the reference, so a test can rebuild the expected value and notice a
// digest paired with the wrong reference.
EvalEvidenceCitation CitedRef(std::string ref) { return {.ref = ref, .digest = "d-" + ref}; }

// Handles H<n> certified as reference "R<n>"; H1 and H1b both reach R1; H0
// reaches R0 without a digest; nothing else is certified.
Handles ObligationHandles() {
  Handles handles;
  for (int i = 1; i <= 9; ++i) handles["H" + std::to_string(i)] = CitedRef("R" + std::to_string(i));
  handles["H1b"] = CitedRef("R1");
  // An entry without a digest counts as uncertified: used as an anchor it discards the report, and
  // used as a citation it is dropped.
  handles["H0"] = {.ref = "R0"};
  return handles;
}

// Starts with a score and a verdict so that tests can see whether Reconcile cleared them or left
// them alone.
EvalQuestionAssessment AssessedQuestion(std::optional<std::string> outcome = "assessed") {
  return {.category = "c", .question_id = "q1", .outcome = std::move(outcome), .score = 80, .verdict = "pass"};
}

TEST(EvalObligationRulesTest, ReconcileMergesReportsOfOneObligation) {
  // One reference under two handles, titles that differ in white space,
  // statuses that differ: one obligation, "unverified".
  const std::vector<EvalReportedObligation> reported = {
      Reported("Ship  the fix", "verified", "H1", {"H3", "H1b"}),
      Reported("Ship the\tfix", "claimed", "H1b", {"H2", "H3"}, "plan", "said so"),
  };
  // Both handles resolve to R1 and both titles normalise to "Ship the fix", so the reports share
  // one id. Their citations are pooled: R3 and R1 from the first, R2 and R3 from the second.
  const EvalQuestionAssessment settled =
      EvalObligationRules::Reconcile(AssessedQuestion(), reported, ObligationHandles(), true);
  ASSERT_TRUE(settled.obligations);
  ASSERT_EQ(settled.obligations->size(), 1u);
  const EvalObligationResult& result = settled.obligations->front();
  EXPECT_EQ(result.id, EvalObligationRules::DeriveId("R1", "Ship the fix"));
  // Three characters of "ob:" and sixteen hexadecimal digits.
  EXPECT_EQ(result.id.size(), 19u);
  EXPECT_EQ(result.title, "Ship the fix");
  EXPECT_EQ(result.status, "unverified");
  EXPECT_EQ(result.anchor, CitedRef("R1"));
  // The anchor's own reference is no citation; each reference once, sorted.
  EXPECT_EQ(result.citations, (std::vector<EvalEvidenceCitation>{CitedRef("R2"), CitedRef("R3")}));
  // The representative: equal titles and origins, so the one with a note.
  EXPECT_EQ(result.note, "said so");
  // No decisive result: the assessed question has insufficient evidence.
  EXPECT_EQ(settled.outcome, "insufficient_evidence");
  // A score or verdict would contradict an outcome of insufficient evidence, so both are cleared
  // together with the change of outcome.
  EXPECT_EQ(settled.score, std::nullopt);
  EXPECT_EQ(settled.verdict, std::nullopt);
  EXPECT_EQ(settled.finding, AssessedQuestion().finding);
}

// In the first case H1b resolves to the anchor's own R1, so no citation is left and "verified"
// falls to "unverified". In the second, the pool is R3, R5, R7, R8 and R9; H0 has no digest and
// does not count, and R9 goes because four is the limit.
TEST(EvalObligationRulesTest, ReconcileSettlesStatusesCitationsAndOrder) {
  const Handles handles = ObligationHandles();
  const struct {
    std::string name;
    std::vector<EvalReportedObligation> reported;
    // An absent outcome does not stop obligations from being recorded, and it stays absent
    // afterwards. "not_applicable" does stop them.
    std::optional<std::string> outcome;
    bool reporting;
    // anchor ref, status, citation refs of each result; none: no obligations.
    std::optional<std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>> expected;
    // Changes only where an "assessed" question ends with results of which none is decisive.
    // Ending with no results at all, as when no anchor is certified, leaves the outcome alone.
    std::optional<std::string> settled_outcome;
  } cases[] = {
      {"a verified entry citing only its anchor's reference",
       {Reported("A", "verified", "H1", {"H1b"})},
       "assessed",
       true,
       {{{"R1", "unverified", {}}}},
       "insufficient_evidence"},
      {"five citations over two merged entries keep the four lowest",
       {Reported("A", "verified", "H1", {"H9", "H5", "H7"}), Reported("A", "verified", "H1b", {"H3", "H8", "H0"})},
       "assessed",
       true,
       {{{"R1", "verified", {"R3", "R5", "R7", "R8"}}}},
       "assessed"},
      {"sorted by anchor reference, an uncertified anchor and a blank title discarded",
       {Reported("B", "not_done", "H4", {"H2"}), Reported("A", "dropped", "H2", {"H4"}),
        Reported("C", "verified", "H0", {"H2"}), Reported("D", "verified", "H-unknown", {"H2"}),
        Reported("\xE2\x80\x83", "verified", "H3", {"H2"})},
       std::nullopt,
       true,
       {{{"R2", "dropped", {"R4"}}, {"R4", "not_done", {"R2"}}}},
       std::nullopt},
      {"not the reporting question",
       {Reported("A", "verified", "H1", {"H2"})},
       "assessed",
       false,
       std::nullopt,
       "assessed"},
      {"not applicable",
       {Reported("A", "verified", "H1", {"H2"})},
       "not_applicable",
       true,
       std::nullopt,
       "not_applicable"},
      {"nothing reported", {}, "assessed", true, std::nullopt, "assessed"},
      {"no anchor certified", {Reported("A", "verified", "H0", {"H2"})}, "assessed", true, std::nullopt, "assessed"},
      {"an unverified result keeps insufficient evidence as it is",
       {Reported("A", "unverified", "H1")},
       "insufficient_evidence",
       true,
       {{{"R1", "unverified", {}}}},
       "insufficient_evidence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvalQuestionAssessment assessment = AssessedQuestion(c.outcome);
    // Starting from an empty list rather than none shows that Reconcile really clears the field
    // when nothing is to be recorded.
    assessment.obligations = std::vector<EvalObligationResult>{};  // replaced whatever it held
    const EvalQuestionAssessment settled = EvalObligationRules::Reconcile(assessment, c.reported, handles, c.reporting);
    EXPECT_EQ(settled.outcome, c.settled_outcome);
    ASSERT_EQ(settled.obligations.has_value(), c.expected.has_value());
    if (!c.expected) {
      // With no obligations recorded, the judge's own score must come through untouched.
      EXPECT_EQ(settled.score, 80);
      continue;
    }
    std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> got;
    for (const EvalObligationResult& result : *settled.obligations) {
      std::vector<std::string> refs;
      for (const EvalEvidenceCitation& citation : *result.citations) {
        refs.push_back(citation.ref);
        EXPECT_EQ(citation.digest, "d-" + citation.ref);
      }
      // The id must follow from the resolved reference and the title in the result, not from the
      // handle the judge happened to write.
      EXPECT_EQ(result.id, EvalObligationRules::DeriveId(result.anchor->ref, result.title));
      got.emplace_back(result.anchor->ref, result.status, refs);
    }
    EXPECT_EQ(got, *c.expected);
  }
  // No list at all is treated like an empty one: no obligations are recorded.
  EXPECT_EQ(EvalObligationRules::Reconcile(AssessedQuestion(), std::nullopt, handles, true).obligations, std::nullopt);
}

// Merged reports need one origin and one note, and choosing the least makes the result independent
// of the order in which the judge listed them.
TEST(EvalObligationRulesTest, TheRepresentativeIsTheLeastReport) {
  // One id (one reference, one title); origin decides first, then a note
  // before none, then the note's text.
  const std::vector<EvalReportedObligation> reported = {
      Reported("A", "verified", "H1", {"H2"}, "scope_change", "a"),
      Reported("A", "verified", "H1b", {"H2"}, "request"),
      Reported("A", "verified", "H1", {"H2"}, "request", "z"),
      Reported("A", "verified", "H1", {"H2"}, "request", "m"),
  };
  const EvalQuestionAssessment settled =
      EvalObligationRules::Reconcile(AssessedQuestion(), reported, ObligationHandles(), true);
  ASSERT_TRUE(settled.obligations);
  ASSERT_EQ(settled.obligations->size(), 1u);
  // "request" sorts before "scope_change", which rules out the first report although its note "a"
  // is the lowest. Of the three left, the one without a note falls behind, and "m" comes before
  // "z".
  EXPECT_EQ(settled.obligations->front().origin, "request");
  EXPECT_EQ(settled.obligations->front().note, "m");
  // The four reports agree on the status and cite R2, which is not the anchor's reference, so it
  // stands.
  EXPECT_EQ(settled.obligations->front().status, "verified");
}

}  // namespace
}  // namespace drav
