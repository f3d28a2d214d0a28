/*
 * Runs tool calls through CodexHookActions::Normalize, one table row at a time, and compares the
 * printed form of the resulting action with an expected string. Patch text is searched for its
 * file headers, and the paths found are resolved against the working directory into a single file
 * edit. A call that gives no such edit, for want of a path, a string command or an absolute
 * directory, falls back to the Claude reading and shows as Other with its payload. On either route
 * the action must carry the codex vendor and the caller's working directory.
 */
#include "core/policy/codex/codex_hook_actions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "tests/support/canonical_action_text.h"

namespace drav {
namespace {

using json::JsonElement;

TEST(CodexHookActionsTest, PatchesAreFileEditsOfTheFilesTheirHeadersName) {
  struct Case {
    const char* name;
    const char* tool;
    const char* input;  // nullptr: no input
    const char* cwd;    // nullptr: no working directory
    std::string action;
  };
  // Duplicates are judged after resolving: with cwd /w, a.c and ./a.c both become /w/a.c, so one
  // path remains, in order of first appearance. A move lists its old and its new path. The
  // carriage return after n.txt does not become part of the name.
  const std::vector<Case> cases = {
      {"an update and its move", "apply_patch",
       R"({"command":"*** Begin Patch\n*** Update File: src/a.txt\n*** Move to: src/b.txt\n*** End Patch\n"})", "/w",
       "FileEdit path=/w/src/a.txt path=/w/src/b.txt"},
      {"the same file twice counts once", "apply_patch",
       R"({"command":"*** Update File: a.c\n@@\n-x\n+y\n*** Update File: ./a.c\n*** Delete File: b.c"})", "/w",
       "FileEdit path=/w/a.c path=/w/b.c"},
      {"a header with nothing after it adds nothing", "apply_patch",
       R"({"command":"*** Add File:\n*** Add File: n.txt\r\n+hi"})", "/w", "FileEdit path=/w/n.txt"},
      {"blanks before a header", "apply_patch", R"({"command":"   *** Add File: x.txt  "})", "/w",
       "FileEdit path=/w/x.txt"},
      {"an absolute path is folded, not joined", "apply_patch", R"({"command":"*** Update File: /etc/../tmp//f"})",
       "/w", "FileEdit path=/tmp/f"},
      {"a relative cwd goes to the Claude reading", "apply_patch", R"({"command":"*** Add File: x"})", "w",
       R"(Other name=apply_patch payload={"command":"*** Add File: x"})"},
      {"a patch naming no file", "apply_patch", R"({"command":"*** Begin Patch\n*** End Patch"})", "/w",
       // The payload as the Claude reading writes it.
       R"(Other name=apply_patch payload={"command":"*** Begin Patch\u000A*** End Patch"})"},
      {"no string command", "apply_patch", R"({"command":["x"]})", "/w",
       R"(Other name=apply_patch payload={"command":["x"]})"},
      {"no input", "apply_patch", nullptr, "/w", "Other name=apply_patch payload=<null>"},
      {"the tool name is compared exactly", "Apply_Patch", R"({"command":"*** Add File: x"})", "/w",
       R"(Other name=Apply_Patch payload={"command":"*** Add File: x"})"},
      {"other tools are read as Claude's", "Bash", R"({"command":"git status"})", "/w",
       "Shell command=git status analyzed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the row has no input, which is a different thing from parsed JSON; the
    // expected text then shows a null payload.
    std::optional<JsonElement> input;
    if (c.input) {
      auto parsed = json::ParseElement(c.input);
      ASSERT_TRUE(parsed.has_value()) << c.input;
      input = *parsed;
    }
    std::optional<std::string> cwd;
    if (c.cwd) cwd = c.cwd;
    const CanonicalAction action = CodexHookActions::Normalize(c.tool, input, cwd);
    EXPECT_EQ(ShowAction(action), c.action);
    EXPECT_EQ(action.vendor, "codex");
    EXPECT_EQ(action.cwd, cwd);
    // The printed form of a file edit leaves out the tool name, so it is checked separately here.
    if (action.kind == ActionKind::kFileEdit) EXPECT_EQ(action.raw_tool_name, c.tool);
  }
}

}  // namespace
}  // namespace drav
