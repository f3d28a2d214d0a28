/*
 * Checks how the slash commands of a `claude` program are found, first on output texts alone and
 * then with shell scripts in the program's place. The scripts write what they were given into
 * files named after themselves, which the tests read back once the probe has ended. A failed probe
 * gives an empty list and not an error, so the log is what tells a failure from a program without
 * commands. The time limit is tested on a manual clock, with a real timer watching for the script
 * to start.
 */
#include "core/harness/claude/claude_command_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process_test_util.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using Commands = std::vector<HostedAgentCommand>;

HostedAgentCommand Command(std::string name, std::optional<std::string> description = std::nullopt,
                           std::optional<std::string> hint = std::nullopt) {
  return HostedAgentCommand{.name = std::move(name), .description = std::move(description), .argument_hint = std::move(hint)};
}

TEST(ClaudeCommandProbeParseTest, TheFirstControlResponseGivesTheCommands) {
  // Of the six entries three survive: the blank name, the number and the string are dropped. For
  // "compact" the blank description and the numeric hint count as absent while the command stays,
  // and the escaped name comes out as UTF-8.
  const std::string response =
      R"({"type":"control_response","response":{"subtype":"success","response":{"commands":[)"
      R"({"name":"review","description":"Review it","argumentHint":"[path]"},)"
      R"({"name":"  ","description":"blank name"},7,"text",)"
      R"({"name":"compact","description":" ","argumentHint":3},)"
      R"({"name":"caf\u00e9"}]}}})";
  struct Case {
    std::string name;
    std::string output;
    Commands expected;
  };
  // The search goes line by line and stops at the first control response with a command list, even
  // an empty one, so in the second case the full response after it is never used. A response
  // without a list does not stop it. Lines that are not JSON are skipped, and blanks around a line
  // do no harm.
  const Case cases[] = {
      {"log lines and other events come first",
       "starting up\n\n{\"type\":\"system\",\"subtype\":\"init\"}\nnot json {\n  " + response + "  \n",
       {Command("review", "Review it", "[path]"), Command("compact"), Command("café")}},
      {"an empty list ends the search",
       R"({"type":"control_response","response":{"response":{"commands":[]}}})"
       "\n" + response,
       {}},
      {"a response without commands is passed over",
       R"({"type":"control_response","response":{"response":{}}})"
       "\n" + response,
       {Command("review", "Review it", "[path]"), Command("compact"), Command("café")}},
      {"another type", R"({"type":"control_request","response":{"response":{"commands":[{"name":"x"}]}}})", {}},
      {"commands of another kind", R"({"type":"control_response","response":{"response":{"commands":{}}}})", {}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClaudeCommandProbe::ParseCommands(c.output), c.expected);
  }
}

// Each test writes its own script to the same path below the scratch root and probes it with real
// processes.
class ClaudeCommandProbeTest : public testing_support::ScratchDirTest {
 protected:
  // A stand-in program at <root>/claude running `body`.
  std::string Program(const std::string& body) {
    return testing_support::FakeClaudeScript().Line(body).WriteAs(root_ / "claude").string();
  }

  std::string Read(const std::string& name) {
    std::stringstream text;
    // A file that does not exist reads as empty text, so a script that never ran fails the
    // comparison and not the reading.
    text << std::ifstream(root_ / name).rdbuf();
    return text.str();
  }

  // Outlives the loop, whose leftover waits still name it.
  testing_support::ManualClock clock_;
  boost::asio::io_context io_;
  ProcessRunner runner_;
  testing_support::CapturedLog log_;
};

// The program gets the request line on its input, the headless arguments,
// our hook marker and the agent's directory, and its answer is parsed.
TEST_F(ClaudeCommandProbeTest, SendsTheInitializeRequestAndReadsTheAnswer) {
  std::filesystem::create_directories(root_ / "work");
  // Set in the test's own environment to show that the child does not inherit it; the script
  // prints "unset" in its place.
  setenv("CLAUDECODE", "1", 1);
  // `cat` reads until the input ends, so the probe must close the input after the request or the
  // script would never answer. "$0" is the script's path, which puts the records at claude.input,
  // claude.args and claude.env.
  const std::string program = Program(
      "cat > \"$0.input\"\n"
      "printf '%s\\n' \"$@\" > \"$0.args\"\n"
      "echo \"${DRAV_SKIP-unset}/${CLAUDECODE-unset}/$(pwd -P)\" > \"$0.env\"\n"
      "echo '{\"type\":\"control_response\",\"response\":{\"response\":{\"commands\":[{\"name\":\"go\"}]}}}'\n");
  ClaudeCommandProbe probe(runner_, program, SystemClock(), Logger("probe"));
  std::optional<Commands> commands = testing_support::AwaitInTest(
      io_, probe.ProbeAsync((root_ / "work").string(), std::chrono::seconds(30), CancelToken()));
  unsetenv("CLAUDECODE");
  ASSERT_TRUE(commands.has_value());
  EXPECT_EQ(*commands, Commands{Command("go")});
  EXPECT_EQ(Read("claude.input"), std::string(ClaudeCommandProbe::kRequest) + "\n");
  // The script prints one argument per line, so this also fixes their order and shows that the
  // JSON text arrives as a single argument.
  EXPECT_EQ(Read("claude.args"),
            "-p\n--input-format\nstream-json\n--output-format\nstream-json\n--verbose\n--strict-mcp-config\n"
            "--mcp-config\n{\"mcpServers\":{}}\n");
  // `pwd -P` resolves links, so the expected path has to be made canonical too.
  EXPECT_EQ(Read("claude.env"), "1/unset/" + std::filesystem::canonical(root_ / "work").string() + "\n");
}

TEST_F(ClaudeCommandProbeTest, FailuresGiveNoCommandAndOneLogLine) {
  struct Case {
    std::string name;
    std::string program;
    std::string logged;
  };
  // An empty `logged` means that no line may be written: a program that runs but gives no control
  // response is not logged as a failure.
  const Case cases[] = {
      {"missing program", (root_ / "none").string(), "Failed to start " + (root_ / "none").string() + ": "},
      {"no control response", Program("echo hello\n"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The captured log is shared by the cases, so each one counts from where it began.
    const size_t before = log_.Entries().size();
    ClaudeCommandProbe probe(runner_, c.program, SystemClock(), Logger("probe"));
    std::optional<Commands> commands = testing_support::AwaitInTest(
        io_, probe.ProbeAsync(root_.string(), std::chrono::seconds(30), CancelToken()));
    ASSERT_TRUE(commands.has_value());
    EXPECT_TRUE(commands->empty());
    const std::vector<testing_support::CapturedLog::Entry> entries = log_.Entries();
    if (c.logged.empty()) {
      EXPECT_EQ(entries.size(), before);
    } else {
      ASSERT_EQ(entries.size(), before + 1);
      // rfind with position 0 tests for a prefix; the system's reason that follows is left open.
      EXPECT_EQ(entries.back().text.rfind("claude command probe: " + c.logged, 0), 0u) << entries.back().text;
    }
  }
}

// A program that never answers is killed with its children at the limit
// (on the manual clock), and the probe says so.
TEST_F(ClaudeCommandProbeTest, AProgramPastTheLimitIsKilledWithItsTree) {
  testing_support::ManualClock& clock = clock_;
  // The shell starts a child, records its process id and waits. Killing the shell alone would
  // leave the `sleep` running, which the last check would notice.
  const std::string program = Program("sleep 60 & echo $! > \"$0.child\"\nwait\n");
  ClaudeCommandProbe probe(runner_, program, clock, Logger("probe"));
  boost::asio::steady_timer poll(io_);
  std::function<void()> advance = [&] {
    poll.expires_after(std::chrono::milliseconds(5));
    poll.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      // The file shows that the script got as far as its child, and the waiter that the probe has
      // set its limit. Moving the clock before that would leave the limit out of reach.
      if (std::filesystem::exists(root_ / "claude.child") && clock.WaiterCount() > 0) {
        clock.Advance(std::chrono::seconds(30));
      } else {
        advance();
      }
    });
  };
  advance();
  std::optional<Commands> commands =
      testing_support::AwaitInTest(io_, probe.ProbeAsync(root_.string(), std::chrono::seconds(30), CancelToken()));
  ASSERT_TRUE(commands.has_value());
  EXPECT_TRUE(commands->empty());
  EXPECT_TRUE(log_.Contains("claude command probe: claude command probe failed: no answer within 30 s"));
  const pid_t child = std::stoi(Read("claude.child"));
  // Waits for the child to go, because a killed process may take a moment to disappear.
  EXPECT_TRUE(testing_support::WaitFor([&] { return testing_support::IsGone(child); }));
}

}  // namespace
}  // namespace drav
