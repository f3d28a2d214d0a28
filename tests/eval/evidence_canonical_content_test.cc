/*
 * Pins which parts of an evidence entry count as deferred, meaning the entry refers to a body and
 * does not carry it inline. Deferred takes one JSON entry, applies a rule chosen by its kind, and
 * returns references made of ref, field and an optional ordinal. BodyKey turns such a reference
 * into a string key, under which the arguments of a call and the whole call are the same body.
 */
#include "eval/evidence_canonical_content.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"

namespace drav {
namespace {

// Expects valid JSON: value() is taken without a check, so a typo in a test entry fails here and
// not in Deferred.
json::JsonElement DeferredEntryElement(std::string_view text) { return json::ParseElement(text).value(); }

// The extra "bytes" member has no counterpart in the expected reference, so it must be ignored.
constexpr std::string_view kCallArgsD1 = R"({"ref":"AgentSession-x@4","field":"arguments","ordinal":1,"bytes":9})";
constexpr std::string_view kCallArgsD2 = R"({"ref":"AgentSession-x@4","field":"arguments","ordinal":2})";

// The total is inserted as raw text, which lets a test pass a negative or huge count that need not
// agree with the listed calls.
std::string DeferredToolCall(std::string_view calls, std::string_view total) {
  return std::string(R"({"ref":"AgentSession-x@4","kind":"tool_call","calls":)") + std::string(calls) +
         R"(,"calls_total":)" + std::string(total) + "}";
}

// An empty list of bodies means that nothing is left to fetch for the entry.
struct DeferredCase {
  std::string entry;
  std::vector<EvidenceBodyRef> bodies;
};

TEST(EvidenceCanonicalContentTest, DeferredBodiesFollowEachKindsRule) {
  // These two are what the descriptors text_desc and payload_desc must turn into; neither has an
  // ordinal.
  const EvidenceBodyRef text_body{"AgentSession-x@1", "text", std::nullopt};
  const EvidenceBodyRef payload{"AgentSession-x@1", "payload", std::nullopt};
  const std::string text_desc = R"({"ref":"AgentSession-x@1","field":"text"})";
  const std::string payload_desc = R"({"ref":"AgentSession-x@1","field":"payload"})";
  // An inline value suppresses its body, even an empty string, but null does not. A descriptor
  // lacking its field or with a non-string ref is ignored. Ordinal 3.5 is dropped, while
  // 4294967298 wraps to 2 because it is 2^32 + 2. For tool calls, a total of 5 with three listed
  // adds whole-call references for ordinals 3 and 4, counted from zero. A kind that is unknown,
  // missing or in another letter case defers only its payload, and a root that is not an object
  // defers nothing.
  const DeferredCase cases[] = {
      {R"({"ref":"r","kind":"assistant_text","text":"hi","text_body":)" + text_desc + "}", {}},
      {R"({"ref":"r","kind":"assistant_text","text":"","text_body":)" + text_desc + "}", {}},
      {R"({"ref":"r","kind":"user_message","text":null,"text_body":)" + text_desc + "}", {text_body}},
      {R"({"ref":"r","kind":"assistant_thinking","text_body":{"ref":"AgentSession-x@1"}})", {}},
      {R"({"ref":"r","kind":"assistant_text","text_body":{"ref":5,"field":"text"}})", {}},
      {R"({"ref":"r","kind":"assistant_text","text_body":{"ref":"a","field":"text","ordinal":3.5}})",
       {{"a", "text", std::nullopt}}},
      {R"({"ref":"r","kind":"assistant_text","text_body":{"ref":"a","field":"text","ordinal":4294967298}})",
       {{"a", "text", 2}}},
      {DeferredToolCall(std::string(R"([{"arguments":{}},{"arguments":null,"arguments_body":)") + std::string(kCallArgsD1) +
                    R"(},{"arguments_body":)" + std::string(kCallArgsD2) + "}]",
                "5"),
       {{"AgentSession-x@4", "arguments", 1},
        {"AgentSession-x@4", "arguments", 2},
        {"AgentSession-x@4", "call", 3},
        {"AgentSession-x@4", "call", 4}}},
      {R"({"ref":"AgentSession-x@4","kind":"tool_call","calls_total":2})",
       {{"AgentSession-x@4", "call", 0}, {"AgentSession-x@4", "call", 1}}},
      {DeferredToolCall(R"([{"arguments":1},{"arguments":2},{"arguments":3}])", "1"), {}},
      {R"({"kind":"tool_call","calls":[7],"calls_total":2})", {{"", "call", 1}}},
      {R"({"ref":"r","kind":"tool_call","calls":[{"call_body":{"ref":"r","field":"call"}}]})", {}},
      {R"({"ref":"r","kind":"tool_result","output":"done","output_body":)" + text_desc + "}", {}},
      {R"({"ref":"r","kind":"tool_result","output_body":)" + text_desc + "}", {text_body}},
      {R"({"ref":"r","kind":"plan_entry","plan_content":{"a":1},"text":"t","payload_body":)" + payload_desc + "}",
       {}},
      {R"({"ref":"r","kind":"plan_entry","text_body":)" + text_desc + R"(,"payload_body":)" + payload_desc + "}",
       {payload, text_body}},
      {R"({"ref":"r","kind":"plan_entry","plan_content":null,"text":"t","payload_body":)" + payload_desc + "}",
       {payload}},
      {R"({"ref":"r","kind":"system_note","text_body":)" + text_desc + R"(,"payload_body":)" + payload_desc + "}",
       {payload}},
      {R"({"ref":"r","payload_body":)" + payload_desc + "}", {payload}},
      {R"({"ref":"r","kind":"Assistant_Text","text":"t","payload_body":)" + payload_desc + "}", {payload}},
      {R"([1,2])", {}},
      {R"("tool_call")", {}},
  };
  for (const DeferredCase& c : cases) {
    // The order of the references matters too: a plan entry gives its payload before its text.
    EXPECT_EQ(EvidenceCanonicalContent::Deferred(DeferredEntryElement(c.entry)), c.bodies) << c.entry;
  }
}

TEST(EvidenceCanonicalContentTest, AHostileCallCountIsBounded) {
  // One call is listed and over two billion are claimed, so without a cap the entry would demand a
  // reference for each unlisted one.
  const std::vector<EvidenceBodyRef> bodies =
      EvidenceCanonicalContent::Deferred(DeferredEntryElement(DeferredToolCall(R"([{"arguments":{}}])", "2147483647")));
  // Stops the test on a wrong size, since front() and back() below need a non-empty vector.
  ASSERT_EQ(bodies.size(), static_cast<size_t>(EvidenceCanonicalContent::kMaxUnlistedCalls));
  EXPECT_EQ(bodies.front(), (EvidenceBodyRef{"AgentSession-x@4", "call", 1}));
  // The first unlisted ordinal is 1, so a run of kMaxUnlistedCalls references ends at exactly that
  // number: the cap applies to the references added, not to the total.
  EXPECT_EQ(bodies.back().ordinal, EvidenceCanonicalContent::kMaxUnlistedCalls);
  // A negative total adds nothing.
  EXPECT_TRUE(EvidenceCanonicalContent::Deferred(DeferredEntryElement(DeferredToolCall("[]", "-5"))).empty());
}

TEST(EvidenceCanonicalContentTest, ArgumentsAndCallBodiesShareOneKey) {
  // Without the shared key, one call fetched by its arguments and again as a whole would count as
  // two bodies.
  EXPECT_EQ(EvidenceCanonicalContent::BodyKey("AgentSession-x@4", "arguments", 2),
            EvidenceCanonicalContent::BodyKey("AgentSession-x@4", "call", 2));
  EXPECT_EQ(EvidenceCanonicalContent::BodyKey("AgentSession-x@4", "call", 2), "AgentSession-x@4|call|2");
  // A missing ordinal is written as 0, so it shares its key with an explicit ordinal 0.
  EXPECT_EQ(EvidenceCanonicalContent::BodyKey("AgentSession-x@1", "text", std::nullopt), "AgentSession-x@1|text|0");
  // Only the exact lower-case name "arguments" is mapped to "call".
  EXPECT_EQ(EvidenceCanonicalContent::BodyKey("r", "Arguments", 1), "r|Arguments|1");
  EXPECT_EQ(EvidenceCanonicalContent::BodyKey("", "", std::nullopt), "||0");
}

}  // namespace
}  // namespace drav
