// The Claude Code and Codex readers of pull requests their agents created.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/harness/claude/claude_created_pull_request_adapter.h"
#include "core/harness/codex/codex_created_pull_request_adapter.h"
#include "core/json/json.h"

namespace drav {
namespace {

// The address that both builders' cases share; the checks on owner, repository and number below
// are its parts.
constexpr char kUrl[] = "https://github.com/acme/site/pull/13";

// pr and stdout_json are pasted as raw JSON, so stdout_json brings its own quotes and escapes.
// timestamp is plain text that gets quoted here, and when empty the member is left out altogether.
std::string ClaudeLine(const std::string& pr, const std::string& stdout_json, const std::string& timestamp = "") {
  std::string line = R"({"type":"user",)";
  if (!timestamp.empty()) line += R"("timestamp":")" + timestamp + R"(",)";
  return line + R"("toolUseResult":{"stdout":)" + stdout_json + R"(,"stderr":"","gitOperation":{"pr":)" + pr + "}}}";
}

// extra follows the closing quote of the address and must be empty or begin with a comma, as in
// ,"number":12.
std::string Pr(const std::string& action = "created", const std::string& extra = "") {
  return R"({"action":")" + action + R"(","url":")" + kUrl + "\"" + extra + "}";
}

TEST(ClaudeCreatedPullRequestAdapterTest, ReportsCreationsNotedByTheTool) {
  const std::string at = "2026-12-19T10:00:00Z";
  struct Case {
    std::string name;
    std::string line;
    bool found;
    // Whether the output itself shows the address. Rows that expect nothing leave it at its
    // default, since the loop moves on before reading it.
    bool confirmed = false;
  };
  // An address alone on its line, blanks aside, confirms the creation. Otherwise the tool's note
  // still counts, but only with a readable timestamp to record as the unconfirmed time. Directly
  // after gh's "already exists:" line the address means an old pull request and is dropped; with a
  // line between them it counts. The enterprise row has a timestamp, so its host is what rules it
  // out. In the fragment row everything after # is no path, though the text resembles the real
  // address. The not JSON row contains the quoted key and so gets as far as the parser.
  const std::vector<Case> cases = {
      {"address alone on a line", ClaudeLine(Pr(), R"("Pushed\n   https://github.com/acme/site/pull/13  \n")"), true,
       true},
      {"address inside a sentence: unconfirmed at the line's time",
       ClaudeLine(Pr(), R"("Created https://github.com/acme/site/pull/13 for you")", at), true, false},
      {"unconfirmed without a timestamp", ClaudeLine(Pr(), R"("Created it")"), false},
      {"unconfirmed with a timestamp that is no time", ClaudeLine(Pr(), R"("Created it")", "soon"), false},
      {"action in another case", ClaudeLine(Pr("Created"), R"("https://github.com/acme/site/pull/13")"), false},
      {"number that differs from the address",
       ClaudeLine(Pr("created", R"(,"number":12)"), R"("https://github.com/acme/site/pull/13")"), false},
      {"number that agrees", ClaudeLine(Pr("created", R"(,"number":13)"), R"("https://github.com/acme/site/pull/13")"),
       true, true},
      {"gh's refusal of an existing pull request",
       ClaudeLine(Pr(), R"("a pull request for branch \"x\" into branch \"main\" already exists:\nhttps://github.com/acme/site/pull/13")"),
       false},
      {"a line between the refusal and the address",
       ClaudeLine(Pr(), R"("a pull request for branch \"x\" already exists:\nsee\nhttps://github.com/acme/site/pull/13")"),
       true, true},
      {"an enterprise host",
       R"({"toolUseResult":{"stdout":"x","gitOperation":{"pr":{"action":"created","url":"https://git.acme.com/a/b/pull/1"}}},"timestamp":"2026-12-19T10:00:00Z"})",
       false},
      {"the path in the fragment",
       R"({"toolUseResult":{"stdout":"https://github.com#/acme/site/pull/13","gitOperation":{"pr":{"action":"created","url":"https://github.com#/acme/site/pull/13"}}}})",
       false},
      {"pull request number 0",
       R"({"toolUseResult":{"stdout":"https://github.com/acme/site/pull/0","gitOperation":{"pr":{"action":"created","url":"https://github.com/acme/site/pull/0"}}}})",
       false},
      {"without the quoted word", R"({"toolUseResult":{"gitOperationX":1}})", false},
      {"not JSON", R"({"gitOperation": oops)", false},
      {"pr is no object", R"({"toolUseResult":{"gitOperation":{"pr":"x"}}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each row, so a pull request found in one cannot be drained in another.
    CreatedPullRequestEvidence evidence;
    ClaudeCreatedPullRequestAdapter().Observe(c.line, evidence);
    const std::vector<FoundPullRequest> found = evidence.Drain();
    // An ASSERT and not an EXPECT, because found[0] is read below and must exist when one is
    // expected.
    ASSERT_EQ(found.size(), c.found ? 1u : 0u);
    if (found.empty()) continue;
    // The Claude reader reports a creation from a single line, without pairing it to a call, so
    // there is no id to give.
    EXPECT_EQ(found[0].call_id, std::nullopt);
    EXPECT_EQ(found[0].pr.owner, "acme");
    EXPECT_EQ(found[0].pr.repo_name, "site");
    EXPECT_EQ(found[0].pr.number, 13);
    EXPECT_EQ(found[0].pr.url, kUrl);
    // unconfirmed_at is set exactly when the output did not confirm the address, hence the
    // negation.
    EXPECT_EQ(found[0].pr.unconfirmed_at.has_value(), !c.confirmed);
  }

  // A timestamp without an offset is UTC.
  const std::optional<CreatedPullRequest> local =
      ClaudeCreatedPullRequestAdapter::FromLine(ClaudeLine(Pr(), R"("Created it")", "2026-12-19T10:00:00"));
  // The same line with a Z at the end of its time; both have to give the same instant, whatever
  // the time zone of the machine.
  const std::optional<CreatedPullRequest> utc =
      ClaudeCreatedPullRequestAdapter::FromLine(ClaudeLine(Pr(), R"("Created it")", at));
  // Neither line shows the address, so each is found through its timestamp alone. Both must be
  // present before the arrows below read them.
  ASSERT_TRUE(local && utc);
  EXPECT_EQ(local->unconfirmed_at, utc->unconfirmed_at);
}

// event is raw JSON for the payload, braces included; this adds the outer event_msg record.
std::string CodexLine(const std::string& event) { return R"({"type":"event_msg","payload":)" + event + "}"; }

TEST(CodexCreatedPullRequestAdapterTest, HandsSuccessfulCreationsToTheEvidence) {
  // A bare member without commas around it, so a row that appends it has to end its own text with
  // a comma. The \n is a JSON escape, not a line break in the transcript line.
  const std::string output = R"("aggregated_output":"https://github.com/acme/site/pull/13\n")";
  struct Case {
    std::string name;
    std::string line;
    std::optional<std::string> call_id;
    bool found;
  };
  // A creation counts only with an exit code that is present and 0. The id comes from call_id, or
  // from the item's own id in an item_completed event, whose type must be spelled
  // CommandExecution. In the shell array the gh command is found inside the third argument. The c4
  // row puts the address in aggregated_output and other text in stdout, so it passes only if the
  // former is preferred. An array of numbers yields no command at all.
  const std::vector<Case> cases = {
      {"exec_command_end",
       CodexLine(R"({"type":"exec_command_end","call_id":"c1","command":"gh pr create --fill","exit_code":0,)" + output +
                 "}"),
       "c1", true},
      {"a shell array",
       CodexLine(R"({"type":"exec_command_end","call_id":"c2","command":["bash","-lc","gh pr create --fill"],)"
                 R"("exit_code":0,)" +
                 output + "}"),
       "c2", true},
      {"item_completed, id for the call",
       CodexLine(R"({"type":"item_completed","item":{"type":"CommandExecution","id":"i3","command":"gh pr create",)"
                 R"("exit_code":0,"stdout":"https://github.com/acme/site/pull/13"}})"),
       "i3", true},
      {"aggregated output before stdout",
       CodexLine(R"({"type":"exec_command_end","call_id":"c4","command":"gh pr create","exit_code":0,)"
                 R"("aggregated_output":"https://github.com/acme/site/pull/13","stdout":"nothing"})"),
       "c4", true},
      {"exit code 1",
       CodexLine(R"({"type":"exec_command_end","call_id":"c","command":"gh pr create","exit_code":1,)" + output + "}"),
       std::nullopt, false},
      {"no exit code",
       CodexLine(R"({"type":"exec_command_end","call_id":"c","command":"gh pr create",)" + output + "}"), std::nullopt,
       false},
      {"lower-case item type",
       CodexLine(R"({"type":"item_completed","item":{"type":"commandExecution","id":"i","command":"gh pr create",)"
                 R"("exit_code":0,"stdout":"https://github.com/acme/site/pull/13"}})"),
       std::nullopt, false},
      {"numbers only as the command",
       CodexLine(R"({"type":"exec_command_end","call_id":"c","command":[1,2],"exit_code":0,)" + output + "}"),
       std::nullopt, false},
      {"another command",
       CodexLine(R"({"type":"exec_command_end","call_id":"c","command":"gh pr view","exit_code":0,)" + output + "}"),
       std::nullopt, false},
      {"without the quoted event word",
       R"({"type":"response_item","payload":{"type":"exec_command_end","command":"gh pr create","exit_code":0}})",
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreatedPullRequestEvidence evidence;
    // One call is enough here, unlike with Pi: command, exit code and output arrive in the same
    // event.
    CodexCreatedPullRequestAdapter().Observe(c.line, evidence);
    const std::vector<FoundPullRequest> found = evidence.Drain();
    ASSERT_EQ(found.size(), c.found ? 1u : 0u);
    if (found.empty()) continue;
    // Compared as optionals, so a missing id would fail here instead of being read as an empty
    // text.
    EXPECT_EQ(found[0].call_id, c.call_id);
    EXPECT_EQ(found[0].pr.number, 13);
  }
}

// Covers how a command value of several JSON shapes becomes one line of text that can be searched
// for the gh command.
TEST(CodexCreatedPullRequestAdapterTest, CommandLinesOfArrays) {
  struct Case {
    std::string value;
    std::optional<std::string> line;
  };
  // A string is passed on unchanged. In an array the strings are put in single quotes and joined
  // by spaces, with a quote inside written as '\'' so that echo 'hi' becomes 'echo '\''hi'\'''.
  // Other elements are skipped: ["a",1,"b"] gives 'a' 'b', and [1,2] has no string left and so
  // gives no line, as does an object.
  for (const Case& c : std::vector<Case>{{R"("gh pr create")", "gh pr create"},
                                         {R"(["bash","-lc","echo 'hi'"])", R"('bash' '-lc' 'echo '\''hi'\''')"},
                                         {R"(["a",1,"b"])", "'a' 'b'"},
                                         {R"([1,2])", std::nullopt},
                                         {R"({"a":1})", std::nullopt}}) {
    Result<json::JsonElement> value = json::ParseElement(c.value);
    ASSERT_TRUE(value);
    EXPECT_EQ(CodexCreatedPullRequestAdapter::Command(*value), c.line) << c.value;
  }
  // An event without a command member is passed on as an empty optional, which must give no line
  // instead of failing.
  EXPECT_EQ(CodexCreatedPullRequestAdapter::Command(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace drav
