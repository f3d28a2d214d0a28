/*
 * Checks a headless run in pieces and then whole: event lines are folded one at a time into an
 * accumulator, and its reply, usage and error are weighed against the exit code, the stderr text
 * and an optional schema. The configuration tests write files under a temporary home and check how
 * they merge, or why a run is refused. The last test starts a shell script that plays the program.
 * Order matters throughout, because an event can undo what earlier ones left and a later
 * configuration source wins.
 */
#include "core/harness/opencode/opencode_cli_runner.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/json/element_access.h"
#include "core/json/jsonc.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/build_paths.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::AwaitInTest;
using testing_support::TempDir;

// Makes the parent directories first, because an ofstream does not create them. An existing file
// is truncated, which lets a test rewrite one path case after case. The stream is a temporary that
// closes at the end of its statement, so the text is on disk when the function returns.
void WriteOpenCodeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Reply text belongs to one step, while usage runs across steps. The second step_start drops
// "draft", then "fi" and "nal" join to "final"; the text inside the tool_use event is not part of
// the reply. Blank lines, non-JSON lines and a step_start without a part are tolerated.
TEST(OpenCodeJsonEventsTest, KeepsTheLastStepsTextAndSumsFinishedSteps) {
  OpenCodeJsonEvents events;
  for (const char* line : {
           "", "not json", R"({"type":"step_start"})", R"({"type":"text","part":{"text":"draft"}})",
           R"({"type":"step_finish","part":{"cost":0.25,"tokens":{"input":3,"output":1,"reasoning":2,)"
           R"("cache":{"read":5,"write":6}}}})",
           R"({"type":"step_start","part":{}})", R"({"type":"text","part":{"text":"fi"}})",
           R"({"type":"text","part":{"text":"nal"}})", R"({"type":"tool_use","part":{"text":"ignored"}})"}) {
    events.Accept(line);
  }
  EXPECT_EQ(events.Reply(), "final");
  // One step has finished by now, but the step_start after it opened another, so the flag speaks
  // for the latest step only.
  EXPECT_FALSE(events.step_finished);
  events.Accept(R"({"type":"step_finish","part":{"cost":0.5,"tokens":{"input":1.0}}})");
  EXPECT_TRUE(events.step_finished);
  // Input is 3 + 1 = 4, where the second count arrives as 1.0 and is still taken as a whole
  // number. Output is 1 + 2 = 3 because reasoning tokens count as output. The second step has no
  // cache counts, so those stay at 5 and 6, and cost is 0.25 + 0.5 = 0.75.
  EXPECT_EQ(events.usage, (ClaudeCliUsage{.input_tokens = 4, .output_tokens = 3, .cache_read_tokens = 5,
                                          .cache_write_tokens = 6, .cost_usd = 0.75}));
  // A finished step without a part counts as zero usage.
  OpenCodeJsonEvents bare;
  bare.Accept(R"({"type":"step_finish"})");
  // The usage must be present here: an empty optional does not equal a value, so a finished step
  // with zero usage stays distinct from no usage at all.
  EXPECT_EQ(bare.usage, ClaudeCliUsage{});
}

// The events the pinned OpenCode printed for one answer of the loopback
// model stand-in (the OpenCode job keeps them current): the whole text, the
// step finished, its tokens and cost as OpenCode stated them.
TEST(OpenCodeJsonEventsTest, TheEventsTheRealProgramPrintedForOneAnswer) {
  std::ifstream in(std::string(testing_support::SourceDir()) +
                   "/tests/support/fixtures/opencode/recorded/run_text.jsonl");
  // Stops here if the recording cannot be opened; otherwise the loop would read nothing and the
  // failures below would point at the parser.
  ASSERT_TRUE(in.is_open());
  OpenCodeJsonEvents events;
  for (std::string line; std::getline(in, line);) events.Accept(line);
  EXPECT_EQ(events.Reply(), "Hello from the stand-in.");
  EXPECT_TRUE(events.step_finished);
  EXPECT_EQ(events.error_message, std::nullopt);
  ASSERT_TRUE(events.usage.has_value());
  EXPECT_EQ(events.usage->input_tokens, 88);
  EXPECT_EQ(events.usage->output_tokens, 7);
  EXPECT_EQ(events.usage->cache_read_tokens, 32);
  EXPECT_EQ(events.usage->cache_write_tokens, 0);
  ASSERT_TRUE(events.usage->cost_usd.has_value());
  // Compares with a small rounding tolerance, since a decimal fraction like this has no exact
  // binary form.
  EXPECT_DOUBLE_EQ(*events.usage->cost_usd, 0.0003786);
}

// The message is taken from data.message, then from the error's name, then from a fixed sentence.
// The status counts only as a number in range: 700 and the string "401" both leave it empty.
TEST(OpenCodeJsonEventsTest, ErrorEvents) {
  struct Case {
    const char* line;
    std::optional<std::string> message;
    std::optional<int32_t> status;
  };
  const Case cases[] = {
      {R"({"type":"error","error":{"name":"APIError","data":{"message":"rate limited","statusCode":429}}})",
       "rate limited", 429},
      {R"({"type":"error","error":{"name":"APIError","data":{"statusCode":700}}})", "APIError", std::nullopt},
      {R"({"type":"error","error":{"data":{"statusCode":"401"}}})", "opencode reported an error", std::nullopt},
      {R"({"type":"error"})", "opencode reported an error", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    OpenCodeJsonEvents events;
    // Presets a status to show that an error event overwrites it even when it brings none of its
    // own; a stale 500 would otherwise be paired with the new message.
    events.status_code = 500;
    events.Accept(c.line);
    EXPECT_EQ(events.error_message, c.message);
    EXPECT_EQ(events.status_code, c.status);
  }
}

// A match needs three things on one line: level ERROR, the message "stream error", and an error
// text that reads as a used-up limit. What comes back is that error text with its quotes and
// escapes removed.
TEST(OpenCodeLimitLogTest, MatchesOnlyAStreamErrorThatSpentTheBudget) {
  struct Case {
    std::string line;
    std::optional<std::string> match;
  };
  // When a key repeats, the first value counts: ERROR followed by WARN matches, WARN followed by
  // ERROR does not. A bare word such as flag is skipped, and an unquoted value such as 429 is read
  // as it stands.
  const Case cases[] = {
      {R"(level=ERROR message="stream error" error.error="429 quota exceeded")", "429 quota exceeded"},
      {R"(time=1 level=ERROR service=llm message="stream error" error.error="You exceeded your current quota")",
       "You exceeded your current quota"},
      {R"(level=ERROR message="stream error" error.error="quota \"daily\" exceeded")", "quota \"daily\" exceeded"},
      {R"(level=WARN message="stream error" error.error="429 quota exceeded")", std::nullopt},
      {R"(level=ERROR message="other" error.error="429 quota exceeded")", std::nullopt},
      {R"(level=ERROR message="stream error" error.error="connection reset")", std::nullopt},
      {R"(level=ERROR message="stream error")", std::nullopt},
      {R"(level=ERROR level=WARN flag message="stream error" error.error=429)", "429"},
      {R"(level=WARN level=ERROR message="stream error" error.error=429)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(OpenCodeLimitLog::Match(c.line), c.match);
  }
}

TEST(JsoncTest, CommentsAndTrailingCommasGoStringsStay) {
  // Removed characters become spaces and line breaks stay, so the text keeps its length and a
  // position in it still fits the user's file. The seven characters of "// note" turn into seven
  // spaces, while the slashes and comma inside the string are left alone.
  EXPECT_EQ(json::WithoutCommentsAndTrailingCommas("{\"a\": \"//x,}\", // note\n \"b\": [1, 2, /* c */ ], }"),
            "{\"a\": \"//x,}\",        \n \"b\": [1, 2          ]  }");
  // An escaped quote does not end the string, so the slashes after it are still string content and
  // not a comment.
  EXPECT_EQ(json::WithoutCommentsAndTrailingCommas(R"({"a\"//": 1})"), R"({"a\"//": 1})");
  // Only the comma directly before the bracket is blanked. The other one stays, so a doubled comma
  // is still invalid JSON and is not quietly repaired.
  EXPECT_EQ(json::WithoutCommentsAndTrailingCommas("[1,,]"), "[1, ]");
}

// Gives each test its own temporary home. The three optional overrides are left empty, so the
// paths are the defaults below that home and the machine's real configuration plays no part.
class OpenCodeHeadlessConfigTest : public testing::Test {
 protected:
  OpenCodePaths Paths() const { return OpenCodePaths(dir_.path(), std::nullopt, std::nullopt, std::nullopt); }
  // Names a file in the default configuration directory; nothing is created until a test writes to
  // it.
  std::string Global(const std::string& name) const { return dir_ / (".config/opencode/" + name); }
  TempDir dir_;
};

// The sources apply in the order config.json, opencode.jsonc, then the environment variable. The
// model is replaced whole each time. Providers merge key by key: x goes from 1 to 2 while its
// neighbour "keep" survives, b stays as it was, and c is added.
TEST_F(OpenCodeHeadlessConfigTest, LaterModelWinsAndProvidersMergeRecursively) {
  WriteOpenCodeFile(Global("config.json"),
                    R"({"model":"a/first","provider":{"a":{"options":{"x":1,"keep":true}},"b":{"n":1}}})");
  WriteOpenCodeFile(Global("opencode.jsonc"),
                    "// edited by hand\n{\"model\":\"a/second\",\"provider\":{\"a\":{\"options\":{\"x\":2}},},}");
  const std::map<std::string, std::string> environment = {
      {"OPENCODE_CONFIG_CONTENT", R"({"model":"a/content","provider":{"c":{}}})"}};
  Result<json::JsonObject> found = OpenCodeHeadlessConfig::UserModelAndProvider(Paths(), environment);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(json::ElementOf(*found)->text(),
            R"({"model":"a/content","provider":{"a":{"options":{"x":2,"keep":true}},"b":{"n":1},"c":{}}})");

  // Without the environment variable the last file wins, so the model falls back to a/second.
  Result<OpenCodeHeadlessConfig> built = OpenCodeHeadlessConfig::Build(Paths(), {});
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->config_content.starts_with(R"({"model":"a/second","provider":{"a":)")) << built->config_content;
  // The built content must turn every tool off and deny permissions by default, so this fragment
  // has to survive any change to how the content is put together.
  EXPECT_NE(built->config_content.find(R"("tools":{"*":false},"permission":{"*":"deny","write":"deny")"),
            std::string::npos);
  // The sign-in content has three cases: no file and a file of white space both give nothing, and
  // any other text is passed on unchanged.
  EXPECT_FALSE(built->auth_content.has_value());
  WriteOpenCodeFile(dir_ / ".local/share/opencode/auth.json", "  \n");
  EXPECT_FALSE(OpenCodeHeadlessConfig::Build(Paths(), {})->auth_content.has_value());
  WriteOpenCodeFile(dir_ / ".local/share/opencode/auth.json", R"({"a":{"key":"k"}})");
  EXPECT_EQ(OpenCodeHeadlessConfig::Build(Paths(), {})->auth_content, R"({"a":{"key":"k"}})");
  // Nothing configured: neither member.
  TempDir empty;
  EXPECT_TRUE(OpenCodeHeadlessConfig::UserModelAndProvider(OpenCodePaths(empty.path(), {}, {}, {}), {})->empty());
}

// A configuration of the wrong shape refuses the run instead of being skipped, and the message
// says which source and which member is at fault. Each case overwrites the same file, so only one
// fault is present at a time.
TEST_F(OpenCodeHeadlessConfigTest, ConfigurationsThatCannotBeUsedAreRefusedWithTheirText) {
  const std::string file = Global("opencode.json");
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"[1]", "OpenCode config '" + file + "' is not a JSON object."},
      {R"({"model":7})", "OpenCode config '" + file + "': 'model' is not a string."},
      {R"({"provider":"p"})", "OpenCode config '" + file + "': 'provider' is not an object."},
      {R"({"provider":{"p":[]}})", "OpenCode config '" + file + "': provider 'p' is not an object."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteOpenCodeFile(file, c.text);
    Result<OpenCodeHeadlessConfig> built = OpenCodeHeadlessConfig::Build(Paths(), {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().code, "headless_run_refused");
    EXPECT_EQ(built.error().message, c.message);
  }
  // Only the start of the message is compared, because the rest is the JSON parser's own wording.
  WriteOpenCodeFile(file, "{");
  Result<OpenCodeHeadlessConfig> broken = OpenCodeHeadlessConfig::Build(Paths(), {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("OpenCode config '" + file + "' is not valid JSON: "))
      << broken.error().message;
  // The broken file has to go before the variable is tested, or its error could be reported in
  // place of the variable's. A variable has no path, so the message gives its name without quotes.
  std::filesystem::remove(file);
  Result<OpenCodeHeadlessConfig> content =
      OpenCodeHeadlessConfig::Build(Paths(), {{"OPENCODE_CONFIG_CONTENT", R"({"model":1})"}});
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().message, "OpenCode config OPENCODE_CONFIG_CONTENT: 'model' is not a string.");
}

TEST(OpenCodeCliRunnerTest, OutcomeOfAFinishedRun) {
  // One finished run: the event lines fed in, how the process ended, and what must come out. The
  // error member is the expected detail, and an empty log means the case does not check logging.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    HeadlessProcessExit exit;
    std::optional<std::string> schema;
    std::optional<ClaudeCliFailure> failure;
    std::optional<std::string> error;
    std::optional<std::string> result;
    std::string log;
  };
  const std::string start = R"({"type":"step_start"})";
  // Pastes its argument into a JSON string without escaping it, so a caller must pass quotes
  // already escaped for JSON, as the structured case does.
  auto text = [](const std::string& t) { return R"({"type":"text","part":{"text":")" + t + R"("}})"; };
  const std::string finish = R"({"type":"step_finish","part":{"tokens":{"input":1}}})";
  // Exit code 0 is not enough for success: an error event, an unfinished step, an empty reply or a
  // schema mismatch each fail the run. The failure kind follows the status, taken from the event
  // or read off the message, so 401 means not signed in and "429 slow down" means the budget is
  // spent. Rejected and empty replies carry no detail; only the log explains them. Of 801 stderr
  // characters the last 800 are kept behind an ellipsis, and a line break is logged as a backslash
  // and an n so the entry stays on one line.
  const Case cases[] = {
      {"reply", {start, text("  hi "), finish}, {.exit_code = 0}, std::nullopt, std::nullopt, std::nullopt, "hi", ""},
      {"structured", {start, text("{\\\"a\\\": 1}"), finish}, {.exit_code = 0}, R"({"type":"object"})",
       std::nullopt, std::nullopt, R"({"a":1})", ""},
      {"rejected", {start, text("plain"), finish}, {.exit_code = 0}, R"({"type":"object"})",
       ClaudeCliFailure::kOutputUnparseable, std::nullopt, std::nullopt,
       "OpenCode reply rejected: it does not match the JSON schema"},
      {"empty", {start, finish}, {.exit_code = 0}, std::nullopt, ClaudeCliFailure::kOutputUnparseable, std::nullopt,
       std::nullopt, "OpenCode produced an empty reply"},
      {"unfinished step", {start, text("hi")}, {.exit_code = 0}, std::nullopt, ClaudeCliFailure::kProcessFailure,
       "opencode exited before finishing its step", std::nullopt,
       "OpenCode exited before finishing the step its reply came from"},
      {"error with status", {start, R"({"type":"error","error":{"data":{"message":"no","statusCode":401}}})"},
       {.exit_code = 0}, std::nullopt, ClaudeCliFailure::kNotSignedIn, "no", std::nullopt,
       "OpenCode reported an error: no"},
      {"error status from the message", {R"({"type":"error","error":{"data":{"message":"429 slow down"}}})"},
       {.exit_code = 1}, std::nullopt, ClaudeCliFailure::kSpendBudget, "429 slow down", std::nullopt,
       "OpenCode reported an error: 429 slow down"},
      {"exit 3", {}, {.exit_code = 3}, std::nullopt, ClaudeCliFailure::kProcessFailure,
       "opencode exited with code 3", std::nullopt, "OpenCode failed: opencode exited with code 3"},
      {"exit 1, stderr", {}, {.exit_code = 1, .stderr_text = "bad\nworse\n"}, std::nullopt,
       ClaudeCliFailure::kProcessFailure, "bad\nworse", std::nullopt, "OpenCode failed: bad\\nworse"},
      {"exit 1, long stderr", {}, {.exit_code = 1, .stderr_text = "x" + std::string(800, 'e')}, std::nullopt,
       ClaudeCliFailure::kProcessFailure, "\xE2\x80\xA6" + std::string(800, 'e'), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh accumulator for each case, since text, usage and errors carry over from one event to
    // the next.
    OpenCodeJsonEvents events;
    for (const std::string& line : c.lines) events.Accept(line);
    std::vector<std::string> log;
    const ClaudeCliOutcome outcome = OpenCodeCliRunner::Outcome(
        events, c.exit, "p/m", c.schema, [&](std::string_view line) { log.emplace_back(line); });
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.detail, c.error);
    EXPECT_EQ(outcome.result ? std::optional<std::string>(outcome.result->result) : std::nullopt, c.result);
    if (outcome.result) EXPECT_EQ(outcome.result->model, "p/m");
    // Comparing the whole vector also proves that exactly one line was logged.
    if (!c.log.empty()) EXPECT_EQ(log, std::vector<std::string>{c.log});
  }
}

TEST(OpenCodeCliRunnerTest, PromptAndArguments) {
  // The system prompt is trimmed and wrapped in tags ahead of the question. A blank one leaves no
  // empty tags behind, and a schema is added after the question as an instruction.
  EXPECT_EQ(OpenCodeCliRunner::BuildPrompt("q", "  be brief \n", std::nullopt),
            "<system_prompt>\nbe brief\n</system_prompt>\n\nq");
  EXPECT_EQ(OpenCodeCliRunner::BuildPrompt("q", " ", std::string("{}")),
            "q\n\nReply with exactly one JSON value that matches the JSON Schema below. Output only that JSON value, "
            "with no commentary and no Markdown code fence.\n\nJSON Schema:\n{}");
  // A blank argument adds nothing to the list. The prompt is not in the list either; the child
  // reads it from standard input, as the script in the next test shows.
  EXPECT_EQ(OpenCodeCliRunner::Arguments(" "),
            (std::vector<std::string>{"run", "--format", "json", "--pure", "--print-logs", "--log-level", "ERROR"}));
}

// A real child: the run directory, the copied recent models, the linked
// sign-in, the managed configuration's log line, and nothing left behind.
TEST(OpenCodeCliRunnerTest, RunsTheProgramInAPrivateHome) {
  TempDir dir;
  const std::string user = dir / "user";
  const std::string record = dir / "record";
  const std::string program = dir / "opencode";
  // Stands for the user's own home: one file the run copies and one directory it links to, so both
  // must exist before the run starts.
  WriteOpenCodeFile(user + "/.local/state/opencode/model.json", R"({"recent":["a/b"]})");
  WriteOpenCodeFile(user + "/.config/gcloud/credentials.db", "c");
  WriteOpenCodeFile(dir / "managed/config.json", "{}");
  // The script sends what it sees to the record file, because its standard output is the event
  // stream and must hold only events. The last cat copies standard input, which is how the prompt
  // is caught.
  WriteOpenCodeFile(program, "#!/bin/sh\n{ pwd; cat \"$XDG_STATE_HOME/opencode/model.json\"; echo; "
                             "readlink \"$HOME/.config/gcloud\"; ls -A \"$HOME\"; cat; } > '" + record + "'\n"
                             "echo '{\"type\":\"step_start\"}'\necho '{\"type\":\"text\",\"part\":{\"text\":\"ok\"}}'\n"
                             "echo '{\"type\":\"step_finish\",\"part\":{}}'\n");
  ::chmod(program.c_str(), 0700);
  boost::asio::io_context io;
  ProcessRunner processes;
  HeadlessProcess process(processes);
  OpenCodeCliRunner runner(process, dir / "managed");
  HeadlessRunRoot runs(dir.path(), "e1");
  std::vector<std::string> log;
  auto outcome = AwaitInTest(
      io, runner.RunDetailedAsync({.prompt = "question",
                                   .timeout = 20s,
                                   .executable = program,
                                   .environment = {{"HOME", user}, {"PATH", "/usr/bin:/bin"}}},
                                  SystemClock(), [&](std::string_view l) { log.emplace_back(l); }, runs,
                                  OpenCodePaths(user, std::nullopt, std::nullopt, std::nullopt), CancelToken()));
  // Checks layer by layer: the wait delivered something, the call did not return an error, and the
  // run produced a result. Only then can the fields below be read, and the log is printed if the
  // last layer fails.
  ASSERT_TRUE(outcome.has_value() && *outcome);
  ASSERT_TRUE((*outcome)->result.has_value()) << testing::PrintToString(log);
  EXPECT_EQ((*outcome)->result->result, "ok");
  // The script's step_finish has an empty part, so the cost is a present zero.
  EXPECT_EQ((*outcome)->result->cost_usd, 0);
  EXPECT_EQ(log.front(), "OpenCode's managed config '" + (dir / "managed/config.json") + "' applies to this run");
  const std::string seen = testing_support::ReadText(record);
  EXPECT_NE(seen.find(runs.Path() + "/opencode-e1-"), std::string::npos) << seen;
  // Follows the script's output in order: the working directory ends in /cwd, the copied model
  // file, the link's target, the listing of the home, then the prompt. The listing shows .config
  // alone, so the state directory lies outside the private home.
  EXPECT_NE(seen.find("/cwd\n{\"recent\":[\"a/b\"]}\n" + user + "/.config/gcloud\n.config\nquestion"),
            std::string::npos)
      << seen;
  EXPECT_TRUE(testing_support::ListNames(runs.Path()).empty());
  // Clearing the run directory must remove the link and not follow it, or the user's real sign-in
  // files would be deleted with it.
  EXPECT_TRUE(std::filesystem::exists(user + "/.config/gcloud/credentials.db"));
}

}  // namespace
}  // namespace drav
