// Antigravity's native tool calls rewritten into the shared tool vocabulary:
// each rule's renames, member order and required argument, the read range,
// the edit chunks, MCP arguments given as text, the arguments read straight
// into a Struct as their text reads, and the text form that keeps an
// untranslated call's bytes as they were.

#include "transcripts/antigravity/antigravity_tool_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/tool_arguments.h"

namespace drav {
namespace {

TEST(AntigravityToolNamesTest, TranslatesEachRuleAndLeavesAnyOtherCallAlone) {
  struct Case {
    std::string native;
    std::string args;
    std::optional<std::string> name;  // none: not translated
    std::string translated;
  };
  const std::vector<Case> cases = {
      {"run_command", R"({"CommandLine":"ls","Cwd":"/tmp","toolSummary":"list"})", "Bash",
       R"({"command":"ls","Cwd":"/tmp","description":"list"})"},
      {"run_command", R"({"CommandLine":7})", std::nullopt, ""},
      {"view_file", R"({"AbsolutePath":"file:///src/a.cc","StartLine":10,"EndLine":20})", "Read",
       R"({"file_path":"/src/a.cc","offset":10,"limit":11})"},
      {"view_file", R"({"AbsolutePath":"/a","EndLine":20})", "Read", R"({"file_path":"/a","limit":20})"},
      {"view_file", R"({"AbsolutePath":"/a","StartLine":30,"EndLine":20})", "Read",
       R"({"file_path":"/a","offset":30})"},
      {"read_file", R"({"Path":"file://","Extra":[1, 2]})", "Read", R"({"file_path":"","Extra":[1,2]})"},
      {"edit_file", R"({"Path":"/a","Target":"x","Replacement":"y"})", "Edit",
       R"({"file_path":"/a","old_string":"x","new_string":"y"})"},
      // A renamed member meets one of that name already written: it takes
      // that member's place.
      {"write_file", R"({"content":"old","Path":"/w","Content":"new"})", "Write",
       R"({"content":"new","file_path":"/w"})"},
      {"write_to_file", R"({"TargetFile":"file:///w","CodeContent":"c"})", "Write",
       R"({"file_path":"/w","content":"c"})"},
      {"grep_search", R"({"Query":"q","SearchPath":"file:///r"})", "Grep", R"({"pattern":"q","path":"/r"})"},
      {"find_by_name", R"({"Pattern":"*.h","SearchDirectory":"/r"})", "Glob", R"({"pattern":"*.h","path":"/r"})"},
      {"list_dir", R"({"DirectoryPath":"file:///r"})", "LS", R"({"path":"/r"})"},
      {"search_web", R"({"query":"weather"})", "WebSearch", R"({"query":"weather"})"},
      {"replace_file_content",
       R"({"TargetFile":"/f","ReplacementChunks":[{"TargetContent":"a","ReplacementContent":"b"}],"Instruction":"i"})",
       "Edit", R"({"file_path":"/f","old_string":"a","new_string":"b","Instruction":"i"})"},
      {"multi_replace_file_content",
       R"({"TargetFile":"/f","ReplacementChunks":[{"TargetContent":"a","ReplacementContent":"b"},)"
       R"({"TargetContent":"c"},{"TargetContent":"d","ReplacementContent":"e"}]})",
       "MultiEdit",
       R"({"file_path":"/f","edits":[{"old_string":"a","new_string":"b"},{"old_string":"d","new_string":"e"}]})"},
      {"replace_file_content", R"({"TargetFile":"/f","TargetContent":"a","ReplacementContent":"b"})", "Edit",
       R"({"file_path":"/f","old_string":"a","new_string":"b"})"},
      {"replace_file_content", R"({"TargetFile":"/f","ReplacementChunks":[{"TargetContent":"a"}]})", std::nullopt, ""},
      {"call_mcp_tool", R"({"ServerName":"gh","ToolName":"issues","Arguments":"{\"q\":1}","Other":true})",
       "mcp__gh__issues", R"({"q":1})"},
      {"call_mcp_tool", R"({"ServerName":"gh","ToolName":"issues"})", "mcp__gh__issues", "{}"},
      {"call_mcp_tool", R"({"ServerName":"gh","ToolName":"issues","Arguments":"[1]"})", std::nullopt, ""},
      {"call_mcp_tool", R"({"ServerName":"gh","ToolName":"","Arguments":{}})", std::nullopt, ""},
      {"call_mcp_tool", R"({"ServerName":"gh","ToolName":"t","Arguments":{"a":[{"b":null}],"a":"last"}})", "mcp__gh__t",
       R"({"a":"last"})"},
      // A number beyond a double's range is written, but reads as no Struct.
      {"read_file", R"({"Path":"/x","Big":1e999})", "Read", R"({"file_path":"/x","Big":1e999})"},
      {"Run_Command", R"({"CommandLine":"ls"})", std::nullopt, ""},
      {"codebase_search", R"({"Query":"q"})", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Result<JsonDocument> args = JsonDocument::View(c.args);
    ASSERT_TRUE(args) << c.args;
    const auto translated = AntigravityToolNames::Translate(c.native, args->Root());
    if (!c.name) {
      EXPECT_FALSE(translated) << c.native << " " << c.args;
      schema::OrderedStruct untouched;
      EXPECT_FALSE(AntigravityToolNames::Translate(c.native, args->Root(), untouched)) << c.args;
      EXPECT_FALSE(untouched.has_json()) << c.args;
      continue;
    }
    ASSERT_TRUE(translated) << c.native << " " << c.args;
    EXPECT_EQ(translated->first, *c.name) << c.args;
    EXPECT_EQ(translated->second, c.translated) << c.native << " " << c.args;
    // Read straight into the call's arguments: what the text reads as, in
    // its order, or a failure where it reads as none.
    schema::OrderedStruct arguments;
    const auto read = AntigravityToolNames::Translate(c.native, args->Root(), arguments);
    ASSERT_TRUE(read) << c.args;
    EXPECT_EQ(read->first, *c.name) << c.args;
    schema::OrderedStruct expected;
    ASSERT_EQ(read->second, ToolArguments::ReadText(c.translated, expected)) << c.args;
    if (read->second) EXPECT_EQ(arguments.json(), expected.json()) << c.args;
  }
}

TEST(AntigravityToolNamesTest, TheTextFormKeepsAnUntranslatedCallsBytes) {
  struct Case {
    std::string native;
    std::string args;
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"run_command", R"({ "CommandLine" : "ls" })", "Bash", R"({"command":"ls"})"},
      {"run_command", "not json", "run_command", "not json"},
      {"view_code_item", R"({ "File" : "a" ,"x":1.50})", "view_code_item", R"({ "File" : "a" ,"x":1.50})"},
      {"run_command", R"(["ls"])", "run_command", R"(["ls"])"},
      {"run_command", "", "run_command", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AntigravityToolNames::Translate(c.native, std::string_view(c.args)), std::make_pair(c.name, c.text))
        << c.args;
  }
}

TEST(AntigravityToolNamesTest, KindsMatchNativeNamesExactly) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"codebase_search", "search"},
                                                                  {"view_file_outline", "read"},
                                                                  {"multi_replace_file_content", "edit"},
                                                                  {"read_url_content", "fetch"},
                                                                  {"run_command", "execute"},
                                                                  {"Run_Command", "other"},
                                                                  {"ask_question", "other"},
                                                                  {"", "other"}};
  for (const auto& [name, kind] : cases) EXPECT_EQ(AntigravityToolKinds::Of(name), kind) << name;
}

}  // namespace
}  // namespace drav
