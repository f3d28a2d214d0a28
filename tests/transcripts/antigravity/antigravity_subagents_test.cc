// Child conversation ids found in Antigravity INVOKE_SUBAGENT steps: JSON
// blocks embedded in free text (strings skipped, a cut-off block ending the
// search), conversationId members at any depth, GUID-shaped ids only, each
// once.

#include "transcripts/antigravity/antigravity_subagents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drav {
namespace {

constexpr std::string_view kChildA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kChildB = "7c9e6679742540de944be07fc1f90ae7";

std::string AntigravityInvokeLine(std::string_view content_json) {
  return R"({"type":"INVOKE_SUBAGENT","content":)" + std::string(content_json) + "}";
}

TEST(AntigravitySubagentsTest, FindsGuidChildIdsInTheStepsEmbeddedJson) {
  const std::string a(kChildA);
  const std::string b(kChildB);
  struct Case {
    std::string line;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {AntigravityInvokeLine(R"("started {\"conversationId\":\")" + a + R"(\"} ok")"), {a}},
      {AntigravityInvokeLine(R"("{\"conversationId\":\"not-a-guid\"}")"), {}},
      {AntigravityInvokeLine(R"("{\"conversationId\":\")" + a + R"(\"} and {\"x\":{\"conversationId\":\")" + a +
                             R"(\"}}")"),
       {a}},
      {AntigravityInvokeLine(R"("{\"outer\":{\"inner\":{\"conversationId\":\")" + b +
                             R"(\"}}} [1,{\"conversationId\":\"{)" + a + R"(}\"}]")"),
       {b, "{" + a + "}"}},
      // One child in two spellings counts once, as first written.
      {AntigravityInvokeLine(R"("{\"conversationId\":\"0F8FAD5BD9CB469FA16570867728950E\"} {\"conversationId\":\")" +
                             a + R"(\"}")"),
       {"0F8FAD5BD9CB469FA16570867728950E"}},
      // A "}" inside a string does not close the block.
      {AntigravityInvokeLine(R"("{\"note\":\"a } here\",\"conversationId\":\")" + a + R"(\"}")"), {a}},
      // A block cut off at the end stops the search; those before it count.
      {AntigravityInvokeLine(R"("{\"conversationId\":\")" + b + R"(\"} {\"conversationId\":\")" + a + R"(\"")"), {b}},
      // A non-string conversationId is searched like any member.
      {AntigravityInvokeLine(R"("{\"conversationId\":{\"conversationId\":\")" + b + R"(\"}}")"), {b}},
      {R"({"type":"invoke_subagent","content":"{\"conversationId\":\")" + a + R"(\"}"})", {}},
      {R"({"type":"INVOKE_SUBAGENT"})", {}},
      {"not json", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(AntigravitySubagents::ChildConversationIdsFromLine(c.line), c.ids) << c.line;
}

TEST(AntigravitySubagentsTest, BlocksCountOnlyTheirOwnBracketKind) {
  EXPECT_EQ(AntigravitySubagents::ExtractJsonBlocks(R"(x {"a":[1,}]} y [2,{] z)"),
            (std::vector<std::string_view>{R"({"a":[1,})", "[2,{]"}));
  EXPECT_EQ(AntigravitySubagents::ExtractJsonBlocks(R"({"s":"\"}"} {)"),
            (std::vector<std::string_view>{R"({"s":"\"}"})"}));
  EXPECT_EQ(AntigravitySubagents::TryReadInvokeContent(R"({"type":"INVOKE_SUBAGENT","content":5})"), "");
  EXPECT_FALSE(AntigravitySubagents::TryReadInvokeContent("  "));
}

}  // namespace
}  // namespace drav
