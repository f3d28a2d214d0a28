/*
 * Checks a headless run from its event lines to its outcome, first without a process and then with
 * a shell script in the program's place. Message events gather usage as they come, and the closing
 * agent_end event settles the usage, the reply, the stop reason and the model. The outcome step
 * then weighs these against the exit code, the stderr text and an optional schema. A last test
 * reads a help text to find which of the options a run passes are absent.
 */
#include "core/harness/pi/pi_cli_runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/core/async/await_in_test.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::AwaitInTest;
using testing_support::TempDir;

// Builds one assistant message. The text and the extra part are pasted in unescaped, so text must
// already be escaped for JSON and extra must begin with a comma. A thinking entry comes before the
// text entry, so each reply test also shows that thinking is left out. Output is fixed at 2 and
// cache reads at 1, and there is no cache write count.
std::string PiAssistant(std::string_view stop, std::string_view text, int input, double cost,
                        std::string_view extra = "") {
  return R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":")" +
         std::string(text) + R"("}],"stopReason":")" + std::string(stop) + R"(","model":"pm","usage":{"input":)" +
         std::to_string(input) + R"(,"output":2,"cacheRead":1,"cost":{"total":)" + std::to_string(cost) + "}}" +
         std::string(extra) + "}";
}

TEST(PiJsonEventsTest, UsageAndTheFinalReply) {
  PiJsonEvents events;
  events.Accept("");
  events.Accept("not json");
  events.Accept(R"({"type":"message_end","message":)" + PiAssistant("stop", "first", 5, 0.5) + "}");
  // A user message must not count, even with usage attached: input stays at 5 and does not become
  // 105.
  events.Accept(R"({"type":"message_end","message":{"role":"user","usage":{"input":100}}})");
  ASSERT_TRUE(events.usage.has_value());
  EXPECT_EQ(events.usage->input_tokens, 5);
  // A message's own stop reason is not taken over; the run has one only after agent_end.
  EXPECT_FALSE(events.stop_reason.has_value());
  // The final event's messages replace what the message events gathered.
  events.Accept(R"({"type":"agent_end","messages":[{"role":"user","content":"q"},)" +
                PiAssistant("stop", "first", 5, 0.5) + "," + PiAssistant("stop", "second", 7, 0.25) + "]}");
  // Summed over the two assistant messages of agent_end alone: input 5 + 7 = 12, output 2 + 2 = 4,
  // cache reads 1 + 1 = 2, cost 0.5 + 0.25 = 0.75. Adding the earlier message_end again would make
  // input 17. The absent cache write count is zero.
  EXPECT_EQ(events.usage, (ClaudeCliUsage{.input_tokens = 12, .output_tokens = 4, .cache_read_tokens = 2,
                                          .cache_write_tokens = 0, .cost_usd = 0.75}));
  // The reply is the text of the last assistant message, not all of them joined.
  EXPECT_EQ(events.reply_text, "second");
  EXPECT_EQ(events.stop_reason, "stop");
  EXPECT_EQ(events.model, "pm");
}

TEST(PiCliRunnerTest, OutcomeOfAFinishedRun) {
  // One finished run: event lines and process exit in, expected failure, detail, result and log
  // line out. An empty log means logging is not checked.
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
  auto end_with = [](const std::string& message) { return R"({"type":"agent_end","messages":[)" + message + "]}"; };
  const std::string long_stderr = "x" + std::string(800, 'e');
  // Without agent_end there is no reply, even if a message_end carried text; the detail is then
  // the trimmed stderr, or the exit code if stderr is empty. With agent_end, any stop reason but
  // "stop" fails here, and so does a non-zero exit after a good reply. A leading 401 or 429 in the
  // error text picks the failure kind. With a schema, a Markdown fence around the JSON is removed
  // and the value is written compactly. Stderr of 801 characters keeps its last 800 behind an
  // ellipsis.
  const Case cases[] = {
      {"reply", {end_with(PiAssistant("stop", "  hi  ", 1, 0.1))}, {.exit_code = 0}, std::nullopt, std::nullopt,
       std::nullopt, "hi", ""},
      {"structured", {end_with(PiAssistant("stop", "```json\\n{\\\"a\\\": 1}\\n```", 1, 0.1))}, {.exit_code = 0},
       R"({"type":"object"})", std::nullopt, std::nullopt, R"({"a":1})", ""},
      {"rejected", {end_with(PiAssistant("stop", "plain", 1, 0.1))}, {.exit_code = 0}, R"({"type":"object"})",
       ClaudeCliFailure::kOutputUnparseable, std::nullopt, std::nullopt,
       "Pi reply rejected: it does not match the JSON schema"},
      {"blank reply", {end_with(PiAssistant("stop", "   ", 1, 0.1))}, {.exit_code = 0}, std::nullopt,
       ClaudeCliFailure::kOutputUnparseable, std::nullopt, std::nullopt, "Pi produced an empty reply"},
      {"no agent_end", {R"({"type":"message_end","message":)" + PiAssistant("stop", "x", 1, 0.1) + "}"},
       {.exit_code = 2}, std::nullopt, ClaudeCliFailure::kProcessFailure, "pi exited with code 2 and no reply",
       std::nullopt, "Pi ended without a reply: pi exited with code 2 and no reply"},
      {"no agent_end, quota on stderr", {}, {.exit_code = 1, .stderr_text = "  429 quota exceeded\n"}, std::nullopt,
       ClaudeCliFailure::kSpendBudget, "429 quota exceeded", std::nullopt, "Pi ended without a reply: 429 quota exceeded"},
      {"long stderr", {}, {.exit_code = 1, .stderr_text = long_stderr}, std::nullopt,
       ClaudeCliFailure::kProcessFailure, "\xE2\x80\xA6" + std::string(800, 'e'), std::nullopt, ""},
      {"error stop", {end_with(PiAssistant("error", "", 1, 0.1, R"(,"errorMessage":"401 Unauthorized")"))},
       {.exit_code = 0}, std::nullopt, ClaudeCliFailure::kNotSignedIn, "401 Unauthorized", std::nullopt,
       "Pi reported an error: 401 Unauthorized"},
      {"error stop without message", {end_with(PiAssistant("error", "", 1, 0.1))}, {.exit_code = 0}, std::nullopt,
       ClaudeCliFailure::kProcessFailure, "pi stopped with an error", std::nullopt, "Pi reported an error: "},
      {"length", {end_with(PiAssistant("length", "cut", 1, 0.1))}, {.exit_code = 0}, std::nullopt,
       ClaudeCliFailure::kProcessFailure, "pi stopped with 'length'", std::nullopt, "Pi stopped with 'length'"},
      {"exit 1 after the reply", {end_with(PiAssistant("stop", "hi", 1, 0.1))}, {.exit_code = 1}, std::nullopt,
       ClaudeCliFailure::kProcessFailure, "pi exited with code 1 after its reply", std::nullopt,
       "pi exited with code 1 after its reply"},
      {"exit 1 after the reply, stderr", {end_with(PiAssistant("stop", "hi", 1, 0.1))},
       {.exit_code = 1, .stderr_text = "boom"}, std::nullopt, ClaudeCliFailure::kProcessFailure,
       "pi exited with code 1 after its reply: boom", std::nullopt, "pi exited with code 1 after its reply: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PiJsonEvents events;
    for (const std::string& line : c.lines) events.Accept(line);
    std::vector<std::string> log;
    const ClaudeCliOutcome outcome =
        PiCliRunner::Outcome(events, c.exit, "", c.schema, [&](std::string_view line) { log.emplace_back(line); });
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.detail, c.error);
    EXPECT_EQ(outcome.result ? std::optional<std::string>(outcome.result->result) : std::nullopt, c.result);
    // Comparing the whole vector also proves that nothing else was logged.
    if (!c.log.empty()) EXPECT_EQ(log, std::vector<std::string>{c.log});
    // Usage is reported for failed runs too, because tokens were spent either way. Only the cases
    // that feed no events are left out.
    if (!c.lines.empty()) EXPECT_TRUE(outcome.usage.has_value());
  }
}

TEST(PiCliRunnerTest, RunsTheProgramInAPrivateDirectory) {
  TempDir dir;
  const std::string record = dir / "record";
  const std::string pi = dir / "pi";
  {
    // The inner block closes the stream before the script is started. Until then its text may not
    // be fully written, and Linux refuses to execute a file that is open for writing.
    std::ofstream script(pi);
    // Records the working directory, one variable, each argument in brackets, the system prompt
    // file and standard input. The brackets make an empty argument visible as []. The file is read
    // as the thirteenth argument, so a new option ahead of it would break this script, and the
    // braces are needed because $13 means $1 followed by a 3.
    script << "#!/bin/sh\n"
           << "{ pwd; echo \"$DRAV_SKIP\"; for a in \"$@\"; do echo \"[$a]\"; done; cat \"${13}\"; echo; cat; } > '"
           << record << "'\n"
           << "echo '{\"type\":\"agent_end\",\"messages\":[{\"role\":\"assistant\",\"content\":[{\"type\":\"text\","
              "\"text\":\"ok\"}],\"stopReason\":\"stop\",\"model\":\"reported\"}]}'\n";
  }
  ::chmod(pi.c_str(), 0700);
  boost::asio::io_context io;
  ProcessRunner processes;
  HeadlessProcess process(processes);
  PiCliRunner runner(process);
  HeadlessRunRoot runs(dir.path(), "e1");
  std::vector<std::string> log;
  // Blank values count as not given: no model option is passed, and the white-space schema is not
  // applied, or the plain reply "ok" would be rejected.
  auto outcome = AwaitInTest(io, runner.RunDetailedAsync({.prompt = "question",
                                                          .timeout = 20s,
                                                          .model = "",
                                                          .json_schema = "   ",
                                                          .system_prompt = "",
                                                          .executable = pi},
                                                         SystemClock(), [&](std::string_view l) { log.emplace_back(l); },
                                                         runs, CancelToken()));
  ASSERT_TRUE(outcome.has_value() && *outcome);
  ASSERT_TRUE((*outcome)->result.has_value()) << testing::PrintToString(log);
  EXPECT_EQ((*outcome)->result->result, "ok");
  // With no model asked for, the result names the one the final event reported.
  EXPECT_EQ((*outcome)->result->model, "reported");
  const std::string seen = testing_support::ReadText(record);
  EXPECT_NE(seen.find(runs.Path() + "/pi-e1-"), std::string::npos) << seen;
  EXPECT_NE(seen.find("/cwd\n1\n[-p]\n"), std::string::npos) << seen;
  // An empty system prompt is replaced by a default sentence in the prompt file, while the append
  // option is passed with an empty value. The question arrives last, through standard input.
  EXPECT_NE(seen.find("[--append-system-prompt]\n[]\nAnswer the request directly.\nquestion"), std::string::npos)
      << seen;
  EXPECT_EQ(seen.find("--model"), std::string::npos) << seen;
  // The private directory is gone once the run has ended, which is why the script writes its
  // record outside it.
  EXPECT_TRUE(testing_support::ListNames(runs.Path()).empty());
}

// A Pi can start the run when its help lists every option the run passes;
// a release that lacks one (or knows an approval option the run no longer
// passes) is told by what its help leaves out.
TEST(PiCliRunnerTest, TheOptionsARunNeedsAreReadOffPisHelp) {
  const std::string help =
      "Options:\n"
      "  --model <pattern>              Model pattern or ID\n"
      "  --system-prompt <text>         System prompt\n"
      "  --append-system-prompt <text>  Append text or file contents\n"
      "  --mode <mode>                  Output mode: text (default), json, or rpc\n"
      "  --print, -p                    Non-interactive mode\n"
      "  --no-session                   Don't save session (ephemeral)\n"
      "  --no-tools, -nt                Disable all tools by default\n"
      "  --no-extensions, -ne           Disable extension discovery\n"
      "  --no-skills, -ns               Disable skills discovery and loading\n"
      "  --no-prompt-templates, -np     Disable prompt template discovery and loading\n"
      "  --no-themes                    Disable theme discovery and loading\n"
      "  --no-context-files, -nc        Disable AGENTS.md and CLAUDE.md discovery and loading\n"
      "  --offline                      Disable startup network operations\n";
  EXPECT_EQ(PiCliRunner::OptionsMissingFrom(help), std::vector<std::string>{});
  std::string older = help;
  // Both replacements keep the length, so the other help lines stay as they were. The first blanks
  // an option's name and leaves its description; the second turns --offline into a different
  // option of similar spelling.
  older.replace(older.find("--no-themes "), 12, "            ");
  older.replace(older.find("--offline"), 9, "--online ");
  EXPECT_EQ(PiCliRunner::OptionsMissingFrom(older), (std::vector<std::string>{"--no-themes", "--offline"}));
  // A mention inside another word is no option of its own.
  EXPECT_EQ(PiCliRunner::OptionsMissingFrom("--no-themes-at-all -px"),
            (std::vector<std::string>{"-p", "--mode", "--no-tools", "--no-extensions", "--no-skills",
                                      "--no-prompt-templates", "--no-themes", "--no-context-files", "--no-session",
                                      "--offline", "--system-prompt", "--append-system-prompt", "--model"}));
  // The run must not pass --no-approve, since a release that does not know the option could not
  // start with it.
  const std::vector<std::string> run = PiCliRunner::Arguments("/run/system-prompt.md", "m");
  EXPECT_EQ(std::count(run.begin(), run.end(), std::string("--no-approve")), 0);
}

}  // namespace
}  // namespace drav
