/*
 * Follows a Pi dialog through PiDialogBridge in both directions. ToInteraction turns the request
 * into an elicitation with a prompt and options, or into nothing when it cannot be asked;
 * ToResponse takes the decision together with the same request and writes the line for Pi. The
 * request is needed both times because a select answer carries only an option id, which has to be
 * mapped back to its text.
 */
#include "daemon/vendors/pi/pi_dialog_bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {
namespace {

json::JsonElement DialogRequest(const std::string& text) { return json::ParseElement(text).value(); }

TEST(PiDialogBridgeTest, DialogsBecomeElicitationsWithTheirPromptAndOptions) {
  struct Case {
    std::string request;
    std::optional<std::string> prompt;  // none: not asked
    std::vector<std::string> options;   // "id:label"
  };
  // Builds a select with 33 string options, a list long enough to be refused as a whole instead of
  // being cut short.
  std::string many = R"({"method":"select","title":"t","options":[)";
  for (int i = 0; i < 33; ++i) many += (i ? ",\"o" : "\"o") + std::to_string(i) + "\"";
  many += "]}";
  // Option ids count only the string entries: in ["a",1,"b",null,"c"] the last one gets id 2, not
  // 4. A select left with no strings is not asked. Empty title, message or prefill adds nothing to
  // the prompt, and a confirm with neither title nor message falls back to a fixed sentence.
  const std::vector<Case> cases = {
      {R"({"method":"select","title":"Pick","options":["a",1,"b",null,"c"]})", "Pick", {"0:a", "1:b", "2:c"}},
      {R"({"method":"select","title":"Pick","options":[1,2]})", std::nullopt, {}},
      {R"({"method":"select","title":"Pick"})", std::nullopt, {}},
      {many, std::nullopt, {}},
      {R"({"method":"confirm","title":"Go?","message":"It edits"})", "Go?\n\nIt edits", {"yes:Yes", "no:No"}},
      {R"({"method":"confirm","title":"","message":"It edits"})", "It edits", {"yes:Yes", "no:No"}},
      {R"({"method":"confirm"})", "Pi is asking for input.", {"yes:Yes", "no:No"}},
      {R"({"method":"input","title":"Name"})", "Name", {}},
      {R"({"method":"editor","title":"Edit","prefill":"old"})", "Edit\n\nCurrent text:\nold", {}},
      {R"({"method":"editor","title":"Edit","prefill":""})", "Edit", {}},
      {R"({"method":"notify","title":"x"})", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::optional<AcpInteractionRequest> asked =
        PiDialogBridge::ToInteraction("agent-1", "session-1", DialogRequest(c.request));
    ASSERT_EQ(asked.has_value(), c.prompt.has_value());
    if (!asked) continue;
    EXPECT_EQ(asked->agent_id, "agent-1");
    EXPECT_EQ(asked->acp_session_id, "session-1");
    EXPECT_EQ(asked->kind, "elicitation");
    EXPECT_EQ(asked->prompt, c.prompt);
    EXPECT_FALSE(asked->is_multi_select);
    std::vector<std::string> options;
    // Absent options are read as an empty list, so these cases do not tell the two apart.
    for (const AcpInteractionOption& o : asked->options.value_or(std::vector<AcpInteractionOption>{})) {
      options.push_back(o.option_id + ":" + o.label);
    }
    EXPECT_EQ(options, c.options);
  }
  // A title of 9000 characters is cut so that the prompt holds 8192.
  const std::string long_title = R"({"method":"input","title":")" + std::string(9000, 't') + "\"}";
  EXPECT_EQ(PiDialogBridge::ToInteraction("a", "", DialogRequest(long_title))->prompt->size(), 8192u);
}

TEST(PiDialogBridgeTest, AnswersBecomeTheResponseLineOrTheCancellation) {
  struct Case {
    std::string request;
    AcpInteractionDecision decision;
    std::string response;
  };
  // The number 1 is skipped here as well, so ids 0, 1 and 2 stand for a, b and c. This numbering
  // must match ToInteraction, or a user's choice would return as another option.
  const std::string select = R"({"method":"select","options":["a",1,"b","c"]})";
  const std::string cancelled = R"({"type":"extension_ui_response","id":"u","cancelled":true})";
  auto value = [](std::string v) { return R"({"type":"extension_ui_response","id":"u","value":")" + v + "\"}"; };
  // An option id must be plain digits within range: "+1", " 1" and "3" all fail. A failed select
  // id falls back to free text when there is some and otherwise cancels. A confirm accepts only
  // its yes or no id, blank text cancels an editor, and a cancelled outcome wins over text already
  // typed.
  const std::vector<Case> cases = {
      {select, {.outcome = "answered", .selected_option_id = "2"}, value("c")},
      {select, {.outcome = "answered", .selected_option_id = "+1", .free_text = "typed"}, value("typed")},
      {select, {.outcome = "answered", .selected_option_id = " 1"}, cancelled},
      {select, {.outcome = "answered", .selected_option_id = "3"}, cancelled},
      {R"({"method":"confirm"})",
       {.outcome = "answered", .selected_option_id = "yes"},
       R"({"type":"extension_ui_response","id":"u","confirmed":true})"},
      {R"({"method":"confirm"})",
       {.outcome = "answered", .selected_option_id = "no"},
       R"({"type":"extension_ui_response","id":"u","confirmed":false})"},
      {R"({"method":"confirm"})", {.outcome = "answered", .free_text = "sure"}, cancelled},
      {R"({"method":"input"})", {.outcome = "answered", .free_text = "Ada"}, value("Ada")},
      {R"({"method":"editor"})", {.outcome = "answered", .free_text = "  "}, cancelled},
      {R"({"method":"input"})", {.outcome = "cancelled", .free_text = "Ada"}, cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(PiDialogBridge::ToResponse("u", c.decision, DialogRequest(c.request)), c.response);
  }
}

TEST(PiDialogBridgeTest, OnlyTheFourDialogMethodsAreDialogs) {
  for (const char* method : {"select", "confirm", "input", "editor"}) EXPECT_TRUE(PiDialogBridge::IsDialog(method));
  // Matching is exact, so "Select" with a capital is not a dialog.
  for (const char* method : {"notify", "Select", "setStatus", ""}) EXPECT_FALSE(PiDialogBridge::IsDialog(method));
}

}  // namespace
}  // namespace drav
