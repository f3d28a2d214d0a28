// The evidence route's records: the scope manifest and its hold bodies, the
// read pages, the certification bodies; what reading requires, what a page
// without its lists reads as, raw values kept byte for byte, and the scope
// token kept out of every printed form.

#include "core/wire/eval_evidence_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "tests/support/contract_fixtures.h"

namespace drav {
namespace {

using testing_support::ContractFixture;
using testing_support::ReadsBack;
using testing_support::Written;

// Pins how the JSON records of the evidence route are read, written and printed. The first two
// tests feed literal text to json::Read and check which absent or null members fail the read and
// which become empty lists or unset values. The next two compare written text exactly, so member
// order, explicit nulls and the spelling of raw numbers are part of the contract. The last one
// prints records that carry a token and looks for its mask. The tests share no state and can run
// in any order.
TEST(EvalEvidenceRecordsTest, RequiredMembersMustBePresent) {
  using Reads = std::function<bool(std::string_view)>;
  // The empty type_identity value carries the record type, because a lambda's template argument
  // cannot be given in plain angle brackets at the call. The returned std::function hides that
  // type, so readers of unrelated records fit in one table.
  auto as = []<class T>(std::type_identity<T>) -> Reads {
    return [](std::string_view text) { return json::Read<T>(text).has_value(); };
  };
  const Reads advertisement = as(std::type_identity<EvalEvidenceAdvertisementDto>{});
  const Reads manifest = as(std::type_identity<EvidenceScopeManifestDto>{});
  const Reads source = as(std::type_identity<EvidenceSourceDto>{});
  const Reads entry = as(std::type_identity<EvidenceEventEntryDto>{});
  const Reads call = as(std::type_identity<EvidenceCallEntryDto>{});
  const Reads descriptor = as(std::type_identity<EvidenceBodyDescriptorDto>{});
  const Reads chunk = as(std::type_identity<EvidenceBodyChunkDto>{});
  const Reads turns = as(std::type_identity<EvidenceTurnPageDto>{});
  const Reads events = as(std::type_identity<EvidenceEventPageDto>{});
  const Reads certified = as(std::type_identity<EvidenceCitationsResponseDto>{});
  const Reads read_error = as(std::type_identity<EvidenceReadErrorDto>{});
  const Reads scope_error = as(std::type_identity<EvidenceScopeErrorDto>{});
  // The five number members come without braces or a trailing comma, so a case can close the
  // object at once or append more. Closing it at once leaves out coverage_policy_version, and that
  // read must fail.
  const std::string budgets =
      R"("max_tool_calls":24,"judge_byte_budget_bytes":400000,"page_budget_bytes":16000,)"
      R"("one_shot_limit_chars":120000,"retrospective_evidence_bytes":64000)";
  // Holds just the two members a body descriptor needs; the descriptor cases drop one at a time
  // and fail.
  const std::string body = R"({"field":"payload","ref":"s0@1"})";
  struct Case {
    const Reads* reads;
    std::string text;
    bool ok;
  };
  // Required means present, not non-null: a manifest with a null token reads, one without the
  // member does not. In the same way a chunk may have empty content but may not lack it. The third
  // advertisement repeats max_tool_calls as the string "24" after the valid number 24 and fails,
  // so a quoted number is not converted.
  const Case cases[] = {
      {&advertisement, "{" + budgets + R"(,"coverage_policy_version":"cp1"})", true},
      {&advertisement, "{" + budgets + "}", false},
      {&advertisement, "{" + budgets + R"(,"coverage_policy_version":"cp1","max_tool_calls":"24"})", false},
      {&manifest, R"({"scope_version":"v","root_session_id":"r","complete":true})", false},
      {&manifest, R"({"scope_version":"v","root_session_id":"r","token":null})", true},
      {&source, R"({"source_id":"s0","kind":"root","session_id":"x"})", false},
      {&entry, R"({"ref":"s0@1","event_type":"t","kind":"tool_call"})", false},
      {&entry, R"({"ref":"s0@1","event_type":"t","payload_body":)" + body + "}", false},
      {&entry, R"({"ref":"s0@1","event_type":"t","kind":"k","payload_body":)" + body + "}", true},
      {&call, R"({"ordinal":0,"tool":"Bash"})", false},
      {&descriptor, R"({"field":"payload"})", false},
      {&descriptor, R"({"ref":"s0@1"})", false},
      {&chunk, R"({"reference":"s0@1","field":"output","encoding":"utf-8"})", false},
      {&chunk, R"({"reference":"s0@1","field":"output","encoding":"utf-8","content":""})", true},
      {&turns, R"({"scope_version":"v"})", false},
      {&events, R"({"source_id":"s0"})", false},
      {&certified, R"({"citations":[]})", false},
      {&read_error, "{}", true},
      {&scope_error, R"({"code":"scope_moved"})", true},
  };
  for (const Case& c : cases) EXPECT_EQ((*c.reads)(c.text), c.ok) << c.text;
}

TEST(EvalEvidenceRecordsTest, PagesWithoutTheirListsReadEmptyAndNullRowsStay) {
  const EvidenceScopeManifestDto page =
      json::Read<EvidenceScopeManifestDto>(ContractFixture("evidence_scope_manifest.no_sources.context.json")).value();
  // The count comes out as zero rather than as a failed read, so a caller can loop over sources
  // without a null check.
  EXPECT_TRUE(page.sources.empty());
  EXPECT_EQ(page.incomplete_reasons, std::vector<std::string>{"lane_missing"});
  EXPECT_EQ(page.held, true);
  // Reading keeps the token as it came; masking belongs to the printed forms, tested at the end.
  EXPECT_EQ(page.token, "tok-secret-1");
  // An explicit null list reads the same as an absent one, and the same holds for the page lists
  // that follow.
  EXPECT_TRUE(json::Read<EvidenceScopeManifestDto>(R"({"scope_version":"v","root_session_id":"r","token":"t","sources":null})")
                  .value()
                  .sources.empty());
  EXPECT_TRUE(json::Read<EvidenceTurnPageDto>(R"({"scope_version":"v","source_id":"s0"})").value().turns.empty());
  EXPECT_TRUE(json::Read<EvidenceEventPageDto>(R"({"scope_version":"v","source_id":"s0","entries":null})").value().entries.empty());

  // The last chunk: no next offset, absent or null alike.
  for (const char* tail : {"", R"(,"next_offset":null)"}) {
    // The tail goes in before the closing brace: the empty one leaves next_offset out, the other
    // writes it as null. Both must give nullopt, since a reader that took either for offset 0
    // would start the body again.
    const std::string text = std::string(R"({"reference":"s0@1","field":"output","encoding":"utf-8","content":"x")") + tail + "}";
    EXPECT_EQ(json::Read<EvidenceBodyChunkDto>(text).value().next_offset, std::nullopt) << text;
  }

  // A null row is kept (and refused by the certification, not here).
  const EvidenceCitationsResponseDto answer =
      ReadsBack<EvidenceCitationsResponseDto>(R"({"scope_version":"v","citations":[null]})");
  // Stops the test here if the row was dropped, because the next line indexes the list.
  ASSERT_EQ(answer.citations.size(), 1u);
  EXPECT_EQ(answer.citations[0], std::nullopt);
  EXPECT_TRUE(json::Read<EvidenceCitationsResponseDto>(R"({"scope_version":"v"})").value().citations.empty());
  EXPECT_EQ(json::Read<EvidenceCitationEntryDto>(R"({"ref":"s0@1","state":"certified","digest":null})").value().digest,
            std::nullopt);
}

TEST(EvalEvidenceRecordsTest, RequestBodiesAndRawValuesAreWrittenAsGiven) {
  // The false flags are expected in the text too: a choice that was switched off is written out,
  // not omitted.
  EXPECT_EQ(Written(EvidenceScopeHoldCreateRequestDto{.request_id = "0123456789abcdef0123456789abcdef",
                                                      .continuations = false,
                                                      .delegates = true,
                                                      .adopted_children = false,
                                                      .include_plans = true}),
            R"({"request_id":"0123456789abcdef0123456789abcdef","continuations":false,"delegates":true,)"
            R"("adopted_children":false,"include_plans":true})");
  // References travel as plain strings in the given order, and the range form "s0@2-4" is not
  // expanded.
  EXPECT_EQ(Written(EvidenceCitationsRequestDto{.token = "t", .refs = {"s0@1", "s0@2-4"}}),
            R"({"token":"t","refs":["s0@1","s0@2-4"]})");
  EXPECT_EQ(Written(EvidenceScopeHoldRequestDto{.token = "t"}), R"({"token":"t"})");

  // Inline arguments and plan content keep their exact bytes; none is null.
  const std::string call = R"({"ordinal":0,"tool":"Edit","arguments":{"ratio":1.50,"path":"a\u00E9"},)"
                           R"("arguments_body":null,"call_body":{"field":"call","ordinal":0,"bytes":120,"ref":"s0@4"}})";
  ReadsBack<EvidenceCallEntryDto>(call);
  // Unset members are written as explicit nulls, and the ordinal falls back to 0.
  EXPECT_EQ(Written(EvidenceCallEntryDto{.tool = "Bash"}),
            R"({"ordinal":0,"tool":"Bash","arguments":null,"arguments_body":null,"call_body":null})");
  const EvidenceEventEntryDto plan = ReadsBack<EvidenceEventEntryDto>(
      R"({"ref":"s0@9","revision":9,"event_type":"plan.updated","kind":"plan_entry","text":null,"text_body":null,)"
      R"("calls":[],"calls_total":null,"output":null,"output_body":null,)"
      R"("payload_body":{"field":"payload","ordinal":null,"bytes":0,"ref":"s0@9"},"plan_kind":"todo",)"
      R"("plan_content":[{"done":true,"weight":2.0E0}]})");
  // The text must be the same slice that came in, with 2.0E0 still in exponent form.
  EXPECT_EQ(plan.plan_content->text(), R"([{"done":true,"weight":2.0E0}])");
}

// Only "available", exactly, makes a source available; a member named after
// the computed one is skipped on reading and never written.
TEST(EvalEvidenceRecordsTest, ASourceIsAvailableOnlyByItsExactWord) {
  // The first half of a pair is JSON, quotes included, so that null can stand beside the strings.
  const std::pair<const char*, bool> cases[] = {
      {R"("available")", true}, {R"("Available")", false}, {R"("unavailable")", false}, {"null", false}};
  for (const auto& [availability, available] : cases) {
    const std::string text = std::string(R"({"source_id":"s0","kind":"root","session_id":"x","availability":)") +
                             availability + R"(,"IsAvailable":true,"is_available":true})";
    const EvidenceSourceDto read = json::Read<EvidenceSourceDto>(text, json::HubOptions()).value();
    EXPECT_EQ(read.IsAvailable(), available) << availability;
    // The search text leaves out the first letter so that it matches both "IsAvailable":true and
    // "is_available":true. The real member, availability, does not contain it.
    EXPECT_EQ(Written(read).find("vailable\":t"), std::string::npos);
  }
  // The full text also fixes the member order and shows that no computed member is added after
  // availability.
  EXPECT_EQ(Written(EvidenceSourceDto{.source_id = "s0", .kind = "root", .session_id = "x", .availability = "available"}),
            R"({"source_id":"s0","kind":"root","session_id":"x","agent_id":null,"agent_type":null,)"
            R"("parent_source_id":null,"revision_cutoff":0,"first_revision":0,"turn_count":null,)"
            R"("availability":"available","plan_id":null})");
}

TEST(EvalEvidenceRecordsTest, PrintedFormsNeverShowTheScopeToken) {
  const EvidenceScopeManifestDto manifest{.scope_version = "sv7", .root_session_id = "root", .token = "tok-secret-1"};
  const EvidenceScopeHoldRequestDto hold{.token = "tok-secret-1"};
  const EvidenceCitationsRequestDto certify{.token = "tok-secret-1", .refs = {"s0@1"}};
  std::ostringstream streamed;
  streamed << manifest << hold << certify;
  // Covers the stream operator, fmt and the printer GoogleTest uses for failed comparisons, since
  // a token shown by any of them could end up in a log. The first two strings join three records,
  // so one search covers them all.
  const std::string printed[] = {streamed.str(), fmt::format("{}{}{}", manifest, hold, certify),
                                 ::testing::PrintToString(manifest)};
  for (const std::string& text : printed) {
    EXPECT_EQ(text.find("tok-secret-1"), std::string::npos) << text;
    EXPECT_NE(text.find("Token = ***"), std::string::npos) << text;
  }
  // Only the token is masked: the other members stay readable, as sv7 does here.
  EXPECT_NE(manifest.ToString().find("ScopeVersion = sv7"), std::string::npos);
}

}  // namespace
}  // namespace drav
