/*
 * Turns Claude tool calls, given as a tool name and JSON input, into canonical actions and
 * compares their one-line text form. Normalize parses the input, or passes none, and hands it to
 * the normalizer; ShowAction renders the result. A tool that is not recognised, or whose input
 * lacks what the action needs, becomes an Other action that keeps the name and payload. Separate
 * tests cover shell segments and an undefined input element.
 */
#include "core/policy/claude/claude_action_normalizer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "tests/support/canonical_action_text.h"

namespace drav {
namespace {

using json::JsonElement;

CanonicalAction Normalize(std::string_view tool_name, const char* input, std::optional<std::string> cwd) {
  // Stays empty when the row has no input, so the normalizer sees "no input" and not a JSON null.
  std::optional<JsonElement> element;
  if (input != nullptr) {
    auto parsed = json::ParseElement(input);
    EXPECT_TRUE(parsed.has_value()) << input;
    if (parsed) element = *parsed;
  }
  return ClaudeActionNormalizer::Normalize(tool_name, element, cwd);
}

TEST(ClaudeActionNormalizerTest, ToolCallsBecomeActions) {
  struct Case {
    const char* tool;
    // The row with $(id) at the end of its command needs the raw string delimiter j, since the )"
    // inside the JSON would close a plain raw string early.
    const char* input;  // nullptr: the call has no input
    const char* cwd;    // nullptr: no working directory
    std::string action;
  };
  // Tool names match with their case. File tools need a non-blank path under their own key,
  // notebook_path for NotebookEdit; backslashes count as separators and dots are folded. Glob and
  // Grep search the working directory when the path is absent or not a string, but an empty path
  // gives Other. An MCP name splits at the first "__" after the prefix: "mcp__srv__a__b" is server
  // srv with tool a__b, and "mcp__srv___x" has tool _x. An empty server or tool gives Other, and
  // an empty tool name shows as <null>.
  const std::vector<Case> cases = {
      {"Bash", R"({"command":"git status"})", "/repo", "Shell command=git status analyzed"},
      {"Bash", R"j({"command":"echo $(id)"})j", "/repo", "Shell command=echo $(id) unanalyzed"},
      {"Bash", R"({"command":"   "})", "/repo", "Shell command=    unanalyzed"},
      {"Bash", R"({"command":""})", "/repo", R"(Other name=Bash payload={"command":""})"},
      {"Bash", R"({"command":["ls"]})", "/repo", R"(Other name=Bash payload={"command":["ls"]})"},
      {"Bash", R"("git status")", "/repo", R"(Other name=Bash payload="git status")"},
      {"bash", R"({"command":"ls"})", "/repo", R"(Other name=bash payload={"command":"ls"})"},
      {"Read", R"({"file_path":"/abs/f.txt"})", "/repo", "FileRead path=/abs/f.txt"},
      {"Read", R"({"file_path":"src/../lib/./a.c"})", "/repo", "FileRead path=/repo/lib/a.c"},
      {"Read", R"({"file_path":"src\\win.c"})", "/repo", "FileRead path=/repo/src/win.c"},
      {"Read", R"({"file_path":"a.c"})", "repo", R"(Other name=Read payload={"file_path":"a.c"})"},
      {"Read", R"({"file_path":"a.c"})", nullptr, R"(Other name=Read payload={"file_path":"a.c"})"},
      {"Read", R"({"file_path":"  "})", "/repo", R"(Other name=Read payload={"file_path":"  "})"},
      {"Read", R"({"path":"a.c"})", "/repo", R"(Other name=Read payload={"path":"a.c"})"},
      {"Read", nullptr, "/repo", "Other name=Read payload=<null>"},
      {"Write", R"({"file_path":"out/new.txt","content":"x"})", "/repo", "FileEdit path=/repo/out/new.txt"},
      {"Edit", R"({"file_path":"/repo/a.c","old_string":"a","new_string":"b"})", "/repo", "FileEdit path=/repo/a.c"},
      {"MultiEdit", R"({"file_path":"b.c","edits":[]})", "/repo", "FileEdit path=/repo/b.c"},
      {"NotebookEdit", R"({"notebook_path":"n.ipynb"})", "/repo", "FileEdit path=/repo/n.ipynb"},
      {"NotebookEdit", R"({"file_path":"n.ipynb"})", "/repo", R"(Other name=NotebookEdit payload={"file_path":"n.ipynb"})"},
      {"Glob", R"({"pattern":"**/*.c","path":"src"})", "/repo", "FileRead path=/repo/src"},
      {"Grep", R"({"pattern":"TODO"})", "/repo", "FileRead path=/repo"},
      {"Grep", R"({"pattern":"TODO","path":7})", "/repo/", "FileRead path=/repo"},
      {"Grep", nullptr, "/repo", "FileRead path=/repo"},
      {"Grep", R"({"pattern":"TODO"})", "repo", R"(Other name=Grep payload={"pattern":"TODO"})"},
      {"Grep", R"({"path":""})", "/repo", R"(Other name=Grep payload={"path":""})"},
      {"WebFetch", R"({"url":"https://Docs.Example.COM/a?b"})", "/repo",
       "Network host=docs.example.com port=443 url=https://Docs.Example.COM/a?b"},
      {"WebFetch", R"({"url":"http://example.org:8080/x"})", "/repo",
       "Network host=example.org port=8080 url=http://example.org:8080/x"},
      {"WebFetch", R"({"url":"http://example.org"})", "/repo", "Network host=example.org port=80 url=http://example.org"},
      {"WebFetch", R"({"url":"https://bücher.example/"})", "/repo",
       "Network host=xn--bcher-kva.example port=443 url=https://bücher.example/"},
      {"WebFetch", R"({"url":"docs.example.com/a"})", "/repo", R"(Other name=WebFetch payload={"url":"docs.example.com/a"})"},
      {"WebFetch", R"({"url":"file:///etc/passwd"})", "/repo", R"(Other name=WebFetch payload={"url":"file:///etc/passwd"})"},
      {"WebFetch", R"({"url":""})", "/repo", R"(Other name=WebFetch payload={"url":""})"},
      {"mcp__github__create_issue", R"({"title":"t"})", "/repo", "McpTool server=github tool=create_issue"},
      {"mcp__github__create_issue", nullptr, "/repo", "McpTool server=github tool=create_issue"},
      {"mcp__srv__a__b", nullptr, "/repo", "McpTool server=srv tool=a__b"},
      {"mcp__srv___x", nullptr, "/repo", "McpTool server=srv tool=_x"},
      {"mcp____tool", nullptr, "/repo", "Other name=mcp____tool payload=<null>"},
      {"mcp__srv__", nullptr, "/repo", "Other name=mcp__srv__ payload=<null>"},
      {"mcp__srv", nullptr, "/repo", "Other name=mcp__srv payload=<null>"},
      {"MCP__srv__tool", nullptr, "/repo", "Other name=MCP__srv__tool payload=<null>"},
      {"TodoWrite", nullptr, "/repo", "Other name=TodoWrite payload=<null>"},
      {"Task", R"({"prompt":"p"})", "/repo", R"(Other name=Task payload={"prompt":"p"})"},
      {"", R"({"a":1})", "/repo", R"(Other name=<null> payload={"a":1})"},
  };
  for (const Case& c : cases) {
    // The null pointer is turned into an absent directory here, because building a std::string
    // from a null pointer is undefined.
    const std::optional<std::string> cwd = c.cwd ? std::optional<std::string>(c.cwd) : std::nullopt;
    const CanonicalAction action = Normalize(c.tool, c.input, cwd);
    EXPECT_EQ(ShowAction(action), c.action) << c.tool << " " << (c.input ? c.input : "<none>");
    EXPECT_EQ(action.vendor, "claude");
    // The directory is carried unchanged: "/repo/" keeps its slash here, although the path
    // resolved from it is "/repo".
    EXPECT_EQ(action.cwd, cwd);
    // No row yields a justification, not even those with a prompt or other free text in the input.
    EXPECT_EQ(action.justification, std::nullopt);
  }
}

TEST(ClaudeActionNormalizerTest, ShellActionsCarryTheAnalysersSegments) {
  const CanonicalAction action = Normalize("Bash", R"({"command":"git status && ls -la"})", "/repo");
  EXPECT_EQ(action.segments, ShellCommandAnalyzer::Analyze("git status && ls -la").segments);
  // Stops the test before the index below when the command was not split into two segments.
  ASSERT_EQ(action.segments.size(), 2u);
  // The second segment's arguments are separate words, the program's name first.
  EXPECT_EQ(action.segments[1].argv, (std::vector<std::string>{"ls", "-la"}));
}

TEST(ClaudeActionNormalizerTest, AnUndefinedInputCountsAsNone) {
  // An element that is present but holds no JSON value must act like an absent one, so the payload
  // is <null>, the same as in the table's Read row without input.
  const CanonicalAction action = ClaudeActionNormalizer::Normalize("Read", JsonElement(), "/repo");
  EXPECT_EQ(ShowAction(action), "Other name=Read payload=<null>");
}

}  // namespace
}  // namespace drav
