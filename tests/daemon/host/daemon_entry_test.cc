// The daemon binary's start-up up to the lock, run as a child process with a
// controlled environment and its own home, configuration and daemons
// directories. Runs that should go on past this stage are given no server
// URL, so they stop at validation: what came before is then fully visible
// and the daemon never reaches the lock.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/binary_paths.h"
#include "tests/support/child_run.h"

namespace drav {
namespace {

using testing_support::ChildOptions;
using testing_support::ChildResult;
using testing_support::RunChild;

// Standard error of a run that gets through option handling and then stops for want of a server
// URL. Tests compare it for equality, so one extra warning line from the daemon fails them.
constexpr std::string_view kNoServer = "Configuration errors:\n  - ServerUrl is required\n";

// SetUp builds a fresh directory tree, a fake login shell and a base environment; Run starts the
// daemon with them, and ChildEnvironment reads back what the fake shell saw. Tests within the
// fixture share nothing on disk, but several runs inside one test do share root_.
class DaemonEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal. Afterwards it holds the name of the directory that was made.
    char pattern[] = "/tmp/drav-entry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The daemons directory must exist and be empty before a run: the help test calls is_empty on
    // it, which throws for a missing path.
    for (const char* dir : {"home", "config", "daemons"}) std::filesystem::create_directories(root_ + "/" + dir);
    // Stands in for the user's login shell, the first child the daemon starts:
    // it records the environment it was given and prints a PATH.
    shell_ = root_ + "/fake-shell";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before it is made executable and started. The script's redirection truncates child-env,
    // so that file describes the last shell run.
    std::ofstream(shell_) << "#!/bin/sh\n"
                          << "env > '" << root_ << "/child-env'\n"
                          << "printf '<<DRAV-PATH>>%s<<DRAV-PATH>>' \"$PATH\"\n";
    ::chmod(shell_.c_str(), 0700);
    // The fake shell finds its env command through PATH, so the system directories have to be
    // listed here.
    env_ = {
        {"HOME", root_ + "/home"},
        {"DRAV_CONFIG_DIR", root_ + "/config"},
        {"DRAV_DAEMONS_DIR", root_ + "/daemons"},
        {"PATH", "/usr/bin:/bin"},
        {"SHELL", shell_},
        {"USER", "tester"},
    };
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The argument is spliced in unescaped as the value of "default", so it must be a complete JSON
  // object such as {"server_url": null}. The two closing braces end "profiles" and the outer
  // object.
  void WriteConfig(const std::string& profile_json) const {
    std::ofstream(root_ + "/config/config.json")
        << R"({"version": 3, "active_profile": "default", "profiles": {"default": )" << profile_json << "}}";
  }

  // Callers pass options alone; the binary's path is put in front as the first element. Extra
  // variables go into a copy of env_, so they last for one run, and a name already in env_ takes
  // the extra value.
  ChildResult Run(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) const {
    ChildOptions options;
    options.env = env_;
    for (const auto& [name, value] : extra) (*options.env)[name] = value;
    args.insert(args.begin(), DRAV_DAEMON_BINARY);
    return RunChild(args, options);
  }

  // If the shell did not run, the file is missing, the stream fails to open and the map comes back
  // empty. Checks that a name is absent therefore prove nothing until some expected name has been
  // found.
  std::map<std::string, std::string> ChildEnvironment() const {
    std::map<std::string, std::string> variables;
    std::ifstream in(root_ + "/child-env");
    for (std::string line; std::getline(in, line);) {
      // Splitting at the first equals sign keeps later ones in the value: A=b=c gives A with the
      // value b=c. A line without one, such as the continuation of a multi-line value, is skipped.
      const size_t eq = line.find('=');
      if (eq != std::string::npos) variables[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return variables;
  }

  std::string root_;
  std::string shell_;
  std::map<std::string, std::string> env_;
};

// The marker is an ordinary variable set alongside the withheld ones. Finding it in the child
// shows both that the shell ran and that extra variables are inherited, which gives the zero
// counts below their meaning.
TEST_F(DaemonEntryTest, CarriersAndMachineSecretNeverReachAChild) {
  const ChildResult result = Run({}, {{"DRAV_CONSENT_SEED_DEFAULT", "allow"},
                                  {"DRAV_EXPECT_SERVER_URL", "https://drav.example"},
                                  {"DRAV_BOOT_ATTEMPT", "3"},
                                  {"AGY_ADC_AUTH", "1"},
                                  {"DRAV_CLIENT_ID", "machine"},
                                  {"DRAV_CLIENT_SECRET", "s3cret"},
                                  {"DRAV_ENTRY_MARKER", "kept"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stderr_text, kNoServer);

  const std::map<std::string, std::string> child = ChildEnvironment();
  ASSERT_EQ(child.count("DRAV_ENTRY_MARKER"), 1u) << "the login shell never ran";
  // The client id still reaches the child: of the machine credential pair, the secret alone is
  // held back.
  EXPECT_EQ(child.count("DRAV_CLIENT_ID"), 1u);
  for (const char* name : {"DRAV_CONSENT_SEED_DEFAULT", "DRAV_EXPECT_SERVER_URL", "DRAV_BOOT_ATTEMPT", "AGY_ADC_AUTH",
                           "DRAV_CLIENT_SECRET"}) {
    EXPECT_EQ(child.count(name), 0u) << name << " leaked to a child";
  }
  EXPECT_EQ(result.stderr_text.find("s3cret"), std::string::npos);
}

// Each row is one daemon run whose exit code and whole standard error are compared. Warnings come
// before the validation errors, so a row that merely warns expects its warning followed by the
// missing-URL text.
TEST_F(DaemonEntryTest, CommandLineAndEnvironmentOutcomes) {
  struct Case {
    std::string label;
    std::string profile;  // empty: no config.json
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit_code;
    std::string stderr_text;  // exact
  };
  // The rows that pass this URL each stop on a bad option, so having a server does not let the
  // daemon go on to the lock.
  const std::string url = "https://drav.example";
  // A std::string copy is needed because the rows join it to string literals with +, which a
  // string_view does not offer here.
  const std::string ready(kNoServer);
  // In the durations row ten variables are set and six are warned about. The padded numbers ' 30 '
  // and ' 45 ' pass, and 0 is accepted for DRAV_REVIEWER_MAX_LIFETIME but refused for the approval
  // timeout. The expected lines follow the daemon's own order of checking, not the order in which
  // the row sets the variables.
  const Case cases[] = {
      {"version with other arguments starts", "", {"--version", "--name", "x"}, {}, 1, ready},
      {"negative agent limit",
       "",
       {"--max-agents", "-1", "--server-url", url},
       {},
       1,
       "Invalid --max-agents value: -1 (must be 0 for unlimited, or a positive integer)\n"},
      {"agent limit not a number",
       "",
       {"--server-url", url, "--max-agents", "ten"},
       {},
       1,
       "Invalid --max-agents value: ten (must be 0 for unlimited, or a positive integer)\n"},
      {"agent limit as last argument is ignored", "", {"--max-agents"}, {}, 1, ready},
      {"invalid DRAV_MAX_AGENTS warns and continues",
       "",
       {"--max-agents", "5"},
       {{"DRAV_MAX_AGENTS", "abc"}},
       1,
       "Warning: ignoring invalid DRAV_MAX_AGENTS=abc\n" + ready},
      {"a start that ends before its log file opens writes the warnings held for it first",
       "",
       {"--log-file", root_ + "/logs/daemon.log"},
       {{"DRAV_MAX_AGENTS", "abc"}},
       1,
       "Warning: ignoring invalid DRAV_MAX_AGENTS=abc\n" + ready},
      {"unknown options are ignored with a warning",
       "",
       {"--frobnicate", "-x", "--name", "x"},
       {},
       1,
       "Warning: ignoring unknown option --frobnicate\nWarning: ignoring unknown option -x\n" + ready},
      {"an option's value is no word", "", {"--name", "mcp", "--log-level", "debug"}, {}, 1, ready},
      {"name without a value",
       "",
       {"--server-url", url, "--name"},
       {},
       1,
       "--name requires a value (got <end of args>). Pass a value (e.g. --name laptop) or omit the flag "
       "entirely.\n"},
      {"errors reported in order",
       R"({"server_url": null, "daemon": {"max_agents": -1}})",
       {},
       {},
       1,
       "Configuration errors:\n  - ServerUrl is required\n  - MaxConcurrentAgents must be 0 (unlimited) or a "
       "positive number\n"},
      {"non-http server",
       "",
       {"--server-url", "ftp://drav.example"},
       {},
       1,
       "Configuration errors:\n  - ServerUrl must be a valid http/https URL, got: ftp://drav.example\n"},
      {"legacy codex variables warn",
       "",
       {},
       {{"DRAV_CODEX_TRANSPORT", "pty"}, {"DRAV_CODEX_APPSERVER_INTERACTIVE", "1"}},
       1,
       "Warning: ignoring DRAV_CODEX_TRANSPORT and DRAV_CODEX_APPSERVER_INTERACTIVE; the Codex transport is now "
       "chosen with `drav experimental enable codex-app-server`\n" +
           ready},
      {"unrecognised reviewer consent warns",
       "",
       {},
       {{"DRAV_MUSE_UNATTENDED_REVIEWER", "maybe"}},
       1,
       "DRAV_MUSE_UNATTENDED_REVIEWER is set to 'maybe', which is not recognised as true or false. Treating it as "
       "DISABLED, because the only reason to set this variable is to turn the reviewer off \u2014 unset already "
       "means enabled. Use 0/false/no/off to disable, or unset it (or use 1/true/yes/on) to enable.\n" +
           ready},
      {"recognised consent is silent", "", {}, {{"DRAV_GROK_UNATTENDED_REVIEWER", "'false'"}}, 1, ready},
      {"unusable durations are each named once with the default they keep",
       "",
       {},
       {{"DRAV_ANTIGRAVITY_LAUNCH_TIMEOUT_SECONDS", "soon"},
        {"DRAV_REVIEWER_IDLE_TIMEOUT", "-5"},
        {"DRAV_CODEX_APPSERVER_APPROVAL_TIMEOUT_SECONDS", "0"},
        {"DRAV_RESUME_READINESS_SECONDS", ""},
        {"DRAV_RESTART_TURN_WAIT_SECONDS", " 30 "},
        {"DRAV_REVIEWER_MAX_LIFETIME", "0"},
        {"DRAV_COPILOT_IDLE_MINUTES", "an hour"},
        {"DRAV_CLAUDE_SUBAGENT_IDLE_MINUTES", "0"},
        {"DRAV_CODEX_IDLE_MINUTES", " 45 "},
        {"DRAV_CODEX_SUBAGENT_IDLE_MINUTES", "-1"}},
       1,
       "Warning: ignoring invalid DRAV_REVIEWER_IDLE_TIMEOUT=-5; keeping the default of 7200 s\n"
       "Warning: ignoring invalid DRAV_CODEX_APPSERVER_APPROVAL_TIMEOUT_SECONDS=0; keeping the default of 45 s\n"
       "Warning: ignoring invalid DRAV_ANTIGRAVITY_LAUNCH_TIMEOUT_SECONDS=soon; keeping the default of 120 s\n"
       "Warning: ignoring invalid DRAV_COPILOT_IDLE_MINUTES=an hour; keeping the default of 60 min\n"
       "Warning: ignoring invalid DRAV_CLAUDE_SUBAGENT_IDLE_MINUTES=0; keeping the default of 360 min\n"
       "Warning: ignoring invalid DRAV_CODEX_SUBAGENT_IDLE_MINUTES=-1; keeping the default of 5 min\n" +
           ready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The rows share one configuration directory. Without this the file written for "errors
    // reported in order" would still be there for the non-http row. Removing a file that does not
    // exist is not an error.
    std::filesystem::remove(root_ + "/config/config.json");
    if (!c.profile.empty()) WriteConfig(c.profile);
    const ChildResult result = Run(c.args, c.env);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.stderr_text, c.stderr_text);
    EXPECT_EQ(result.stdout_text, "");
  }
}

// Asked for its options, or given a word it does not take anywhere on the
// command line, the daemon answers at once: no login shell ran, no folder
// or lock was made.
TEST_F(DaemonEntryTest, HelpAndWordsEndTheStartBeforeAnythingIsRead) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool usage;               // the options on standard output
    std::string stderr_text;  // exact
  };
  // The rows append the quoted word that was refused. With two stray words, as in mcp judge, the
  // first is the one named.
  const std::string refusal =
      "drav-daemon takes options only (--name <name>, --server-url <url>, --max-agents <count>, --log-file <path>, "
      "--stderr-file <path>, --log-level <level>, --await-lock, --version, --help), not ";
  // Help wins wherever it stands, even after --version or between other options. An unknown option
  // is not taken to have a value, so in --frobnicate value the second word counts as a stray word
  // and ends the start, where --frobnicate alone would just warn.
  const Case cases[] = {
      {{"--help"}, 0, true, ""},
      {{"-h"}, 0, true, ""},
      {{"--name", "laptop", "--help", "--server-url", "http://127.0.0.1:9"}, 0, true, ""},
      {{"--version", "-h"}, 0, true, ""},
      {{"mcp", "judge"}, 64, false, refusal + "'mcp'\n"},
      {{"--name", "laptop", "serve"}, 64, false, refusal + "'serve'\n"},
      {{"--await-lock", "judge", "--name", "laptop"}, 64, false, refusal + "'judge'\n"},
      {{"--server-url", "http://127.0.0.1:9", "--max-agents", "3", "start"}, 64, false, refusal + "'start'\n"},
      {{"--frobnicate", "value"}, 64, false, refusal + "'value'\n"},
  };
  for (const Case& c : cases) {
    // These rows have no label, so the argument list itself identifies a failing one.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ChildResult result = Run(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.stderr_text, c.stderr_text);
    if (c.usage) {
      EXPECT_TRUE(result.stdout_text.starts_with("Usage: drav-daemon [options]\n")) << result.stdout_text;
      // The options are looked for as substrings, so their order and the wording of their
      // descriptions may change without failing the test.
      for (const char* option :
           {"  --name <name>", "  --server-url <url>", "  --max-agents <count>", "  --log-file <path>",
            "  --stderr-file <path>", "  --log-level <level>", "  --await-lock", "  --version", "  --help", "-h"}) {
        EXPECT_NE(result.stdout_text.find(option), std::string::npos) << option << "\n" << result.stdout_text;
      }
    } else {
      EXPECT_EQ(result.stdout_text, "");
    }
    // Nothing clears child-env or the daemons directory between rows, so one row that starts the
    // shell or makes a folder also fails the rows after it. Look at the first failure.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/child-env")) << "the login shell ran";
    EXPECT_TRUE(std::filesystem::is_empty(root_ + "/daemons")) << "a folder or lock was made";
  }
}

// SetUp makes no logs directory, so this also shows that the daemon creates the parent of the
// file. The empty standard error below shows the switch happens before the environment warning is
// written.
TEST_F(DaemonEntryTest, StandardErrorFileReceivesLaterLines) {
  const std::string target = root_ + "/logs/daemon.err";
  const ChildResult result = Run({"--stderr-file", target}, {{"DRAV_MAX_AGENTS", "-4"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stderr_text, "");
  std::ifstream in(target);
  std::stringstream text;
  // If the file was not made, nothing is copied and the comparison below fails against an empty
  // text.
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "Warning: ignoring invalid DRAV_MAX_AGENTS=-4\n" + std::string(kNoServer));
}

}  // namespace
}  // namespace drav
