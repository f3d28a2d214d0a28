/*
 * Checks which tool calls are let through when a permission is asked for. The admitted set is
 * first built from the servers injected into a launch and then passed with each call to a check
 * that reads the call's JSON. A call passes when the metadata name, the variant, the title and the
 * server part of the tool name all fit, so a field that is missing or of the wrong type means
 * refusal.
 */
#include "daemon/acp/grok/grok_tool_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {
namespace {

// The title and the tool name are separate parameters so that a case can make them disagree. The
// values are pasted in without escaping, so they must not contain quotes or backslashes.
std::string GrokUseToolCall(std::string_view meta_name, std::string_view variant, std::string_view tool_name,
                            std::string_view title) {
  return R"({"toolCallId":"t","title":")" + std::string(title) + R"(","rawInput":{"variant":")" + std::string(variant) +
         R"(","tool_name":")" + std::string(tool_name) + R"("},"_meta":{"x.ai/tool":{"name":")" +
         std::string(meta_name) + R"(","kind":"other"}}})";
}

TEST(GrokToolAdmissionTest, OnlyUseToolCallsOfAdmittedServersPass) {
  AcpMcpServerSpec result;
  result.name = "drav-flow-result";
  AcpMcpServerSpec sessions;
  sessions.name = "drav-sessions";
  // An identity without suffixes keeps the wire names equal to the plain ids, which lets the cases
  // below spell them out.
  Result<ToolKindSet> admitted = GrokToolAdmission::AdmittedFor({result, sessions}, LaunchIdentity::ForLaunch(false));
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(*admitted, (ToolKindSet{"drav-flow-result", "drav-sessions"}));

  struct Case {
    std::string tool_call;
    bool admitted;
  };
  // The server is what stands before the double underscore, and the tool part may contain another
  // one: drav-sessions__a__b still belongs to drav-sessions. An empty server part, an empty tool
  // part or a single underscore is refused. Names are compared with their letter case, and a title
  // that differs from the tool name is refused even for an admitted server.
  const std::vector<Case> cases = {
      {GrokUseToolCall("use_tool", "UseTool", "drav-flow-result__submit_review_result",
                       "drav-flow-result__submit_review_result"),
       true},
      {GrokUseToolCall("use_tool", "UseTool", "drav-sessions__a__b", "drav-sessions__a__b"), true},
      {GrokUseToolCall("use_tool", "UseTool", "github__create_issue", "github__create_issue"), false},
      {GrokUseToolCall("use_tool", "UseTool", "drav-flow-result__submit_review_result", "Submit the review"), false},
      {GrokUseToolCall("run_terminal_cmd", "UseTool", "drav-flow-result__x", "drav-flow-result__x"), false},
      {GrokUseToolCall("Use_Tool", "UseTool", "drav-flow-result__x", "drav-flow-result__x"), false},
      {GrokUseToolCall("use_tool", "useTool", "drav-flow-result__x", "drav-flow-result__x"), false},
      {GrokUseToolCall("use_tool", "UseTool", "__drav-flow-result", "__drav-flow-result"), false},
      {GrokUseToolCall("use_tool", "UseTool", "drav-flow-result__", "drav-flow-result__"), false},
      {GrokUseToolCall("use_tool", "UseTool", "drav-flow-result", "drav-flow-result"), false},
      {GrokUseToolCall("use_tool", "UseTool", "drav-flow-result_x", "drav-flow-result_x"), false},
      {R"({"title":"drav-flow-result__x","rawInput":{"variant":"UseTool","tool_name":"drav-flow-result__x"}})", false},
      {R"({"title":"drav-flow-result__x","rawInput":{"variant":"UseTool","tool_name":"drav-flow-result__x"},"_meta":{"x.ai/tool":"use_tool"}})",
       false},
      {R"({"title":"drav-flow-result__x","rawInput":"UseTool","_meta":{"x.ai/tool":{"name":"use_tool"}}})", false},
      {R"({"title":7,"rawInput":{"variant":"UseTool","tool_name":7},"_meta":{"x.ai/tool":{"name":"use_tool"}}})",
       false},
      {R"("drav-flow-result__x")", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GrokToolAdmission::IsAdmitted(*json::ParseElement(c.tool_call), *admitted), c.admitted) << c.tool_call;
  }
  // The first case passes above, so only the empty set can be the cause of this refusal.
  EXPECT_FALSE(GrokToolAdmission::IsAdmitted(*json::ParseElement(cases[0].tool_call), ToolKindSet{}));
}

}  // namespace
}  // namespace drav
