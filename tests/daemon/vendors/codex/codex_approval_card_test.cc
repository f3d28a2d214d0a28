/*
 * Checks how an approval request is turned into the tool name and input shown on a card, and which
 * requests count as a plain local command. File changes need two steps: the changes of an item are
 * first observed under its id, and the card built later looks them up by the request's `itemId`.
 * Where no known tool fits, the card falls back to a patch or to the request's own params.
 */
#include "daemon/vendors/codex/codex_approval_card.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.h"
#include "daemon/vendors/codex/codex_approval_request.h"

namespace drav {
namespace {

using json::JsonElement;

// Reports bad test data and carries on with a default element, so the remaining rows of a table
// still run.
JsonElement CardJson(std::string_view text) {
  auto parsed = json::ParseElement(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : JsonElement();
}

// Command rows turn into Bash only for a plain local command. File rows use the narrowest tool
// that describes the change: Write for an added file, Edit for one hunk, MultiEdit for several,
// and `apply_patch` where those cannot express it.
TEST(CodexApprovalCardTest, ShowsEachRequestInTheSharedToolVocabulary) {
  struct Case {
    std::string name;
    std::string item_type;
    std::optional<std::string> params;
    // Observed before the card is built. Empty means that nothing is known about the item, as for
    // `i9` in the last row.
    std::optional<std::string> announced;  // the changes announced for item "i1"
    std::string tool;
    std::optional<std::string> input;  // none: the params as they came
  };
  // In a hunk, context lines belong to both sides. `-c`, an empty line and `+d` give the old text
  // `c\n` and the new text `\nd`, because the empty line counts as context and the final newline
  // is dropped. The `---` and `+++` lines before the first hunk are left out. A single hunk that
  // differs just in carriage returns turns the whole change into a patch, even though its other
  // hunk would make a valid edit.
  const std::vector<Case> cases = {
      {"no params", "commandExecution", std::nullopt, std::nullopt, "commandExecution", std::nullopt},
      {"a wrapped command is unwrapped", "commandExecution", R"({"command":"bash -c 'ls -la'","cwd":"/w","reason":""})",
       std::nullopt, "Bash", R"({"command":"ls -la","cwd":"/w"})"},
      {"a null network context is still a plain command", "commandExecution",
       R"({"command":"ls","networkApprovalContext":null,"environmentId":"local"})", std::nullopt, "Bash",
       R"({"command":"ls"})"},
      {"a network approval shows its params", "commandExecution",
       R"({"command":"curl x","networkApprovalContext":{"host":"x"}})", std::nullopt, "commandExecution", std::nullopt},
      {"a remote environment shows its params", "commandExecution", R"({"command":"ls","environmentId":"cloud"})",
       std::nullopt, "commandExecution", std::nullopt},
      {"another kind of request shows its params", "commandExecution", R"({"command":"ls","kind":"network"})",
       std::nullopt, "commandExecution", std::nullopt},
      {"a permissions grant shows its params", "permissions", R"({"permissions":{"a":1}})", std::nullopt, "permissions",
       std::nullopt},
      {"one added file is a write", "fileChange", R"({"itemId":"i1","reason":"new file"})",
       R"([{"path":"a.txt","kind":{"type":"add"},"diff":"hello\n"}])", "Write",
       R"({"file_path":"a.txt","content":"hello\n","description":"new file"})"},
      {"one hunk is an edit", "fileChange", R"({"itemId":"i1"})",
       R"([{"path":"a.txt","kind":"update","diff":"@@ -1 +1 @@\n-old\n+new\n same\n"}])", "Edit",
       R"({"file_path":"a.txt","old_string":"old\nsame","new_string":"new\nsame"})"},
      {"two hunks are a multi-edit", "fileChange", R"({"itemId":"i1"})",
       R"([{"path":"a.txt","kind":{"type":"update"},"diff":"--- a\n+++ b\n@@ -1 +1 @@\n-a\n+b\n@@ -9 +9 @@\n-c\n\n+d\n"}])",
       "MultiEdit",
       R"({"file_path":"a.txt","edits":[{"old_string":"a","new_string":"b"},{"old_string":"c\n","new_string":"\nd"}]})"},
      {"a hunk that only moves carriage returns makes a patch", "fileChange", R"({"itemId":"i1"})",
       R"([{"path":"a.txt","kind":"update","diff":"@@ -1 +1 @@\n-a\n+b\n@@ -5 +5 @@\n-x\r\n+x\n"}])", "apply_patch",
       R"({"changes":[{"path":"a.txt","kind":"update","diff":"@@ -1 +1 @@\n-a\n+b\n@@ -5 +5 @@\n-x\r\n+x\n"}]})"},
      {"a move makes a patch", "fileChange", R"({"itemId":"i1"})",
       R"([{"path":"a.txt","kind":{"type":"update","move_path":"b.txt"},"diff":"@@\n-a\n+b\n"}])", "apply_patch",
       R"({"changes":[{"path":"a.txt","kind":"update","move_path":"b.txt","diff":"@@\n-a\n+b\n"}]})"},
      {"a grant root always makes a patch", "fileChange", R"({"itemId":"i1","grantRoot":"/w","reason":"why"})",
       R"([{"path":"a.txt","kind":"add","diff":"x"}])", "apply_patch",
       R"({"changes":[{"path":"a.txt","kind":"add","diff":"x"}],"grant_root":"/w","description":"Write under /w for the rest of the session","reason":"why"})"},
      {"an item never announced shows its params without the described members", "fileChange",
       R"({"threadId":"t","itemId":"i9","grantRoot":"/w","reason":"r","description":"d","x":1})", std::nullopt,
       "fileChange",
       R"({"threadId":"t","itemId":"i9","x":1,"grant_root":"/w","description":"Write under /w for the rest of the session","reason":"r"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each row, so that changes announced under `i1` do not leak into the next one.
    CodexFileChanges changes;
    if (c.announced) changes.Observe("i1", CardJson(*c.announced));
    std::optional<JsonElement> params;
    if (c.params) params = CardJson(*c.params);
    const CodexApprovalCard card = CodexApprovalCard::For(c.item_type, params, changes);
    EXPECT_EQ(card.tool_name, c.tool);
    // A row without an expected input wants the params back as they came; with no params either,
    // the card must have no input.
    const std::optional<std::string> expected = c.input ? c.input : c.params;
    // The expected text goes through the same parser as the params, so both sides are compared in
    // the form the parser hands out.
    EXPECT_EQ(card.tool_input ? std::optional<std::string>(std::string(card.tool_input->text())) : std::nullopt,
              expected ? std::optional<std::string>(std::string(CardJson(*expected).text())) : std::nullopt);
  }
}

// A command is plain when it is a non-empty string and nothing marks the request as another kind
// or as running elsewhere. Null counts as absent for `environmentId`, but a value of the wrong
// type, such as 7, rules the command out instead of being ignored.
TEST(CodexApprovalRequestTest, PlainCommandOnlyForLocalCommandExecutions) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"command":"ls"})", "ls"},
      {R"({"command":"ls","kind":"command","environmentId":null})", "ls"},
      {R"({"command":""})", std::nullopt},
      {R"({"command":5})", std::nullopt},
      {R"({"command":"ls","environmentId":7})", std::nullopt},
      {R"({"command":"ls","kind":"other"})", std::nullopt},
  };
  for (const auto& [params, command] : cases) {
    EXPECT_EQ(CodexApprovalRequest::PlainCommand(CardJson(params)), command) << params;
  }
}

}  // namespace
}  // namespace drav
