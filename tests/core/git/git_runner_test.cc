// The git runner against the real git and against small scripts standing in
// for it: the hardened child, the failure texts, the time limit and tree
// kill, the output caps, the NUL-terminated input and the override proof.

#include "core/git/git_runner.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/async/await_all.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process_test_util.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::AwaitInTest;
namespace fs = std::filesystem;

// Each test gets its own git repository, event loop and hand-driven clock. Time limits run on that
// clock, so they expire only when a test advances it, however slow the machine is.
class GitRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { repo_ = sandbox_.InitRepo("repo"); }

  // Writes an executable shell script and returns its path, which a test hands to a GitRunner in
  // place of git. The shebang is added here, so the body starts at the script's second line.
  // Reusing a name replaces the earlier script, which the failure table relies on.
  std::string Script(const std::string& name, const std::string& body) {
    const fs::path path = sandbox_.root() / name;
    sandbox_.WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::string Read(const std::string& name) const { return sandbox_.ReadFile(sandbox_.root() / name); }
  std::string Path(const std::string& name) const { return (sandbox_.root() / name).string(); }

  template <class T>
  T Await(boost::asio::awaitable<T> task) {
    // The 60s bound makes a stuck child fail the test instead of hanging the suite. EXPECT is used
    // because gtest's ASSERT macros return without a value and so cannot stand in a function that
    // returns T.
    auto result = AwaitInTest(io_, std::move(task), nullptr, 60s);
    EXPECT_TRUE(result.has_value()) << "the run did not finish";
    return std::move(*result);
  }

  GitRunSpec Spec(bool contained = false) {
    GitRunSpec spec;
    spec.directory = repo_.string();
    spec.contained = contained;
    return spec;
  }

  // Polls every 5ms on io_, so it makes progress only while Await is running the loop. Call it
  // before Await, since nothing can be scheduled once Await has taken over the thread. It arms
  // itself again until ready() holds, then runs the action once; a cancelled timer ends the
  // polling.
  void WhenReady(std::function<bool()> ready, std::function<void()> action) {
    poll_.expires_after(5ms);
    poll_.async_wait([this, ready, action](boost::system::error_code ec) {
      if (ec) return;
      if (ready()) {
        action();
      } else {
        WhenReady(ready, action);
      }
    });
  }

  // Members are built in this order and destroyed in reverse: poll_ needs io_, and git_ needs both
  // process_runner_ and clock_, so each must stay below what it is built from.
  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  testing_support::ManualClock clock_;
  boost::asio::io_context io_;
  boost::asio::steady_timer poll_{io_};
  ProcessRunner process_runner_;
  GitRunner git_{process_runner_, clock_};
};

TEST_F(GitRunnerTest, EveryChildIsHardenedAndNamesOnlyTheCallersArguments) {
  const std::string log = Path("log");
  // The wrapper records its arguments, its environment and what descriptor 0 points at, then
  // becomes the real git. The single ">" truncates the log, so it describes the last git started;
  // a contained run that first probes git still leaves the caller's command in the log.
  const std::string wrapper = Script("logging-git", "{ echo \"ARGS $*\"; env; echo \"STDIN $(readlink /proc/self/fd/0)\"; } > '" +
                                                        log + "'\nexec git \"$@\"\n");
  // These are set in the test process because a child inherits from there. The paths do not exist,
  // so if one leaked through, rev-parse would fail or report something other than the repository.
  setenv("GIT_DIR", Path("missing/decoy").c_str(), 1);
  setenv("GIT_WORK_TREE", Path("missing").c_str(), 1);
  setenv("GIT_INDEX_FILE", Path("missing/index").c_str(), 1);
  setenv("GIT_TERMINAL_PROMPT", "1", 1);
  GitRunner git(process_runner_, clock_, wrapper);
  Result<GitCaptureResult> plain = Await(git.RunGitCaptureResult(Spec(), {"rev-parse", "--show-toplevel"}));
  const std::string plain_log = Read("log");
  Result<GitCaptureResult> contained = Await(git.RunGitCaptureResult(Spec(true), {"rev-parse", "--show-toplevel"}));
  const std::string contained_log = Read("log");
  // The variables are removed before the first ASSERT, because an early return there would leave
  // them set for every later test in this process.
  unsetenv("GIT_DIR");
  unsetenv("GIT_WORK_TREE");
  unsetenv("GIT_INDEX_FILE");
  unsetenv("GIT_TERMINAL_PROMPT");

  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->stdout_text, repo_.string() + "\n");
  // The runner puts its own "-c core.fsmonitor=false" ahead of the caller's arguments. A script
  // therefore sees the subcommand as $3, which other tests here depend on.
  EXPECT_NE(plain_log.find("ARGS -c core.fsmonitor=false rev-parse --show-toplevel\n"), std::string::npos) << plain_log;
  // The leading newline ties each name to the start of a line, so it cannot match inside another
  // variable's name or value.
  for (const char* absent : {"\nGIT_DIR=", "\nGIT_WORK_TREE=", "\nGIT_INDEX_FILE=", "\nGIT_CONFIG_COUNT=",
                             "\nGIT_OPTIONAL_LOCKS="}) {
    EXPECT_EQ(plain_log.find(absent), std::string::npos) << absent;
  }
  // GIT_TERMINAL_PROMPT was 1 in the parent, so finding 0 shows that the runner overwrites the
  // value and does not merely fill in a missing one.
  for (const char* present : {"\nGIT_TERMINAL_PROMPT=0\n", "\nGCM_INTERACTIVE=Never\n", "\nSTDIN /dev/null\n"}) {
    EXPECT_NE(plain_log.find(present), std::string::npos) << present;
  }
  ASSERT_TRUE(contained) << contained.error().message;
  // A contained run passes its overrides through the environment: a count of 2, then entries
  // numbered 0 and 1. The plain run above carried no count at all.
  for (const char* present : {"\nGIT_OPTIONAL_LOCKS=0\n", "\nGIT_CONFIG_NOSYSTEM=1\n", "\nGIT_CONFIG_COUNT=2\n",
                              "\nGIT_CONFIG_KEY_0=maintenance.auto\n", "\nGIT_CONFIG_KEY_1=core.fsmonitor\n"}) {
    EXPECT_NE(contained_log.find(present), std::string::npos) << present;
  }
}

TEST_F(GitRunnerTest, FailureTextsFollowTheVariant) {
  struct Case {
    const char* script;
    const char* expected;  // the message of RunGit, then of RunGitCaptureBytes
    const char* expected_bytes;
  };
  // In the first case standard error is empty, so RunGit falls back to standard output and says
  // "x", while the bytes variant ends after the colon. In the second, standard error wins over
  // "x"; RunGit trims it to "why", and the bytes variant keeps the spaces and the newline.
  const Case cases[] = {
      {"echo x; exit 1\n", "git a b failed: x", "git a b failed: "},
      {"echo ' why ' >&2; echo x; exit 2\n", "git a b failed: why", "git a b failed:  why \n"},
  };
  for (const Case& c : cases) {
    GitRunner git(process_runner_, clock_, Script("failing-git", c.script));
    Result<void> run = Await(git.RunGit(Spec(), {"a", "b"}));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message, c.expected);
    Result<std::string> bytes = Await(git.RunGitCaptureBytes(Spec(), {}, {"a", "b"}));
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message, c.expected_bytes);
  }
  // A first text of only white space counts as empty, so the second one is used, and trimmed. With
  // both empty the detail is empty too.
  EXPECT_EQ(GitRunner::GitFailureDetail(" \n", " out \n"), "out");
  EXPECT_EQ(GitRunner::GitFailureDetail("", ""), "");
  // A limit below a whole second (what is left of an allowance) is named as it was.
  EXPECT_EQ(GitRunner::TimedOutMessage({"status"}, 1500ms), "git status timed out after 1500ms");
  EXPECT_EQ(GitRunner::TimedOutMessage({"status"}, 2s), "git status timed out after 2s");
}

TEST_F(GitRunnerTest, ATimeOutKillsTheWholeTreeAndSaysSo) {
  const std::string pids = Path("pids");
  // The script starts a background child and records that child's pid and its own. Writing to a
  // temporary name and moving it into place means that once the file exists, it holds both pids.
  GitRunner git(process_runner_, clock_,
                Script("hanging-git", "sleep 1000 &\necho $! > '" + pids + ".tmp'\necho $$ >> '" + pids +
                                          ".tmp'\nmv '" + pids + ".tmp' '" + pids + "'\nwait\n"));
  // The clock may move only after the pids are on disk and something is waiting on it. Advancing
  // earlier could pass before the limit is armed, leaving the run to hang, or kill the script
  // before it names its processes.
  WhenReady([&] { return fs::exists(pids) && clock_.WaiterCount() >= 1; }, [&] { clock_.Advance(1s); });
  GitRunSpec spec = Spec();
  spec.timeout = 1s;
  Result<GitCaptureResult> run = Await(git.RunGitCaptureResult(spec, {"status"}));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "git status timed out after 1s");
  std::istringstream in(Read("pids"));
  // Killed processes disappear a little after the signal, so each pid is polled. The background
  // sleep is a grandchild of the runner; killing the shell alone would leave it alive and fail
  // here.
  for (pid_t pid; in >> pid;) EXPECT_TRUE(testing_support::WaitFor([pid] { return testing_support::IsGone(pid); })) << pid;
}

TEST_F(GitRunnerTest, ChattyStandardErrorNeverBlocksAndOutputOverTheCapFailsTheRun) {
  // One MiB is far more than a pipe holds, so the child would block before "done" if standard
  // error were not drained while it runs. The volume of error output does not fail the run either.
  GitRunner chatty(process_runner_, clock_, Script("chatty-git", "head -c 1048576 /dev/zero >&2\necho done\n"));
  Result<std::string> out = Await(chatty.RunGitCapture(Spec(), {"log"}));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "done\n");

  // The script exits with 0, so the refusal comes from the size alone: 5000 bytes against a cap of
  // 4096.
  GitRunner big(process_runner_, clock_, Script("big-git", "head -c 5000 /dev/zero\n"));
  GitRunSpec spec = Spec();
  spec.max_output_bytes = 4096;
  Result<std::string> cut = Await(big.RunGitCapture(spec, {"ls-files"}));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrorReason::kTooLarge));
  EXPECT_NE(cut.error().message.find("git ls-files wrote more than 4096 bytes"), std::string::npos);
}

TEST_F(GitRunnerTest, TheBoundedCaptureAcceptsExactlyTheCapAndKillsAChildThatWritesMore) {
  // Hands a "config --list" call to the real git, so that a check of the config overrides gets a
  // true listing and not the script's fixed output.
  const std::string pass_probe = "case \"$*\" in *\"config --list\"*) exec git \"$@\";; esac\n";
  // printf adds no newline, so exactly ten bytes arrive, and a cap of 10 lets them through.
  GitRunner ten(process_runner_, clock_, Script("ten-git", pass_probe + "printf 0123456789\n"));
  Result<std::string> run = Await(ten.RunGitCaptureBoundedAsync(Spec(), 10, {}, {"rev-parse", "--show-prefix"}));
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(*run, "0123456789");

  const std::string pid_file = Path("pid");
  // One byte over the cap, after which the script stays alive. The exec keeps the pid already
  // written to the file, and the clock never moves, so neither a normal exit nor the time limit
  // can explain the process being gone.
  GitRunner eleven(process_runner_, clock_,
                   Script("eleven-git", pass_probe + "echo $$ > '" + pid_file + "'\nprintf 0123456789x\nexec sleep 1000\n"));
  Result<std::string> refused = Await(eleven.RunGitCaptureBoundedAsync(Spec(), 10, {}, {"rev-parse", "--show-prefix"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "borrowed_snapshot_cwd_prefix_malformed");
  std::istringstream in(Read("pid"));
  pid_t pid = 0;
  in >> pid;
  EXPECT_TRUE(testing_support::WaitFor([pid] { return testing_support::IsGone(pid); }));
}

TEST_F(GitRunnerTest, NulRecordsReachStandardInputAndCancellationReadsAsTheTimeOut) {
  const std::string input = Path("input");
  GitRunner git(process_runner_, clock_, Script("reading-git", "cat > '" + input + "'\n"));
  // Every record gets its own NUL, an empty one included: "a" and "" become the three bytes a,
  // NUL, NUL. The expected string states its length because a plain literal would end at the first
  // NUL.
  Result<void> run = Await(git.RunGitWithNulStdinAsync(Spec(), {"a", ""}, {}, {"update-index", "-z", "--stdin"}));
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(Read("input"), std::string("a\0\0", 3));

  GitRunner hanging(process_runner_, clock_, Script("sleeping-git", "exec sleep 1000\n"));
  // The token is cancelled before the run starts and the clock never advances. The message still
  // has the time-out wording, and names 60s, the limit of a spec that sets none.
  CancelSource cancel;
  cancel.Cancel();
  Result<std::string> cancelled = Await(hanging.RunGitCaptureBytes(Spec(), cancel.Token(), {"cat-file", "blob", "x"}));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "git cat-file blob x timed out after 60s");
}

TEST_F(GitRunnerTest, ConfigBoolReadsGitsAnswer) {
  sandbox_.Git(repo_, {"config", "drav.upper", "TRUE"});
  sandbox_.Git(repo_, {"config", "drav.off", "false"});
  // An unset key reads as false and is not an error. "TRUE" comes back as true because git itself
  // normalizes the value under --bool.
  EXPECT_EQ(Await(git_.GitConfigBoolAsync(repo_.string(), "drav.unset")).value(), false);
  EXPECT_EQ(Await(git_.GitConfigBoolAsync(repo_.string(), "drav.upper")).value(), true);
  EXPECT_EQ(Await(git_.GitConfigBoolAsync(repo_.string(), "drav.off")).value(), false);
  // Only the config listing reaches the real git; anything else fails with 128. Unlike the unset
  // key above, that has to surface as an error, with git's text kept as written, newline included.
  GitRunner broken(process_runner_, clock_,
                   Script("broken-git", "[ \"$3\" = config ] && [ \"$4\" = --list ] && exec git \"$@\"\necho bad >&2\nexit 128\n"));
  Result<bool> failed = Await(broken.GitConfigBoolAsync(repo_.string(), "drav.any"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "git config --bool --get drav.any failed: bad\n");
}

TEST_F(GitRunnerTest, TheProofRunsOncePerRunnerAndAgainAfterAFailure) {
  const std::string count = Path("probes");
  // Adds one line per config listing and lets the script carry on, so the number of lines is the
  // number of probes. The subcommand is $3 because the runner's own -c option takes the first two
  // places.
  const std::string counting = "[ \"$3\" = config ] && [ \"$4\" = --list ] && echo probe >> '" + count + "'\n";
  GitRunner plain(process_runner_, clock_, Script("counting-git", counting + "exec git \"$@\"\n"));
  ASSERT_TRUE(Await(plain.RunGitCaptureResult(Spec(), {"status"})));
  EXPECT_FALSE(fs::exists(count)) << "a plain run needs no proof";
  // Two contained runs at once share one probe; later runs need none.
  std::vector<boost::asio::awaitable<Result<GitCaptureResult>>> together;
  together.push_back(plain.RunGitCaptureResult(Spec(true), {"status"}));
  together.push_back(plain.RunGitCaptureResult(Spec(true), {"status"}));
  for (const Result<GitCaptureResult>& run : Await(AwaitAll(std::move(together)))) ASSERT_TRUE(run);
  ASSERT_TRUE(Await(plain.RunGitCaptureResult(Spec(true), {"status"})));
  // Three contained runs have finished by now, yet the file has a single line.
  EXPECT_EQ(Read("probes"), "probe\n");
  EXPECT_TRUE(plain.TransportProven());

  fs::remove(count);
  // Dropping the count makes git ignore the numbered entries, as a git that does not know these
  // variables would. The probe's entry is then missing from the listing, and the run must be
  // refused.
  GitRunner old(process_runner_, clock_, Script("old-git", counting + "unset GIT_CONFIG_COUNT\nexec git \"$@\"\n"));
  // Two attempts show that a failed proof is not remembered: each one probes again, giving two
  // lines, and the runner stays unproven.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<GitCaptureResult> refused = Await(old.RunGitCaptureResult(Spec(true), {"status"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, kGitConfigTransportReason);
    EXPECT_TRUE(refused.error().message.starts_with(
        "Refusing to run git with config overrides that may not apply. git did not report the config override "
        "'filter.drav-transport-probe="))
        << refused.error().message;
  }
  EXPECT_EQ(Read("probes"), "probe\nprobe\n");
  EXPECT_FALSE(old.TransportProven());
}

TEST(GitConfigOverridesTest, OverridesAppendAfterTheInheritedEntries) {
  // The inherited count claims numbers 0 and 1, so x.y becomes entry 2 and z.w entry 3, and the
  // count becomes 4. Starting again at 0 would overwrite the caller's a.b.
  std::map<std::string, std::string> env{{"GIT_CONFIG_COUNT", "2"}, {"GIT_CONFIG_KEY_0", "a.b"}, {"GIT_CONFIG_VALUE_0", "1"}};
  ASSERT_TRUE(ApplyConfigOverrides(env, {{"x.y", "1"}, {"z.w", ""}}));
  EXPECT_EQ(env["GIT_CONFIG_COUNT"], "4");
  EXPECT_EQ(env["GIT_CONFIG_KEY_0"], "a.b");
  EXPECT_EQ(env["GIT_CONFIG_KEY_2"], "x.y");
  EXPECT_EQ(env["GIT_CONFIG_VALUE_3"], "");

  // With nothing to append, the count is left alone even though "abc" could not be parsed.
  std::map<std::string, std::string> untouched{{"GIT_CONFIG_COUNT", "abc"}};
  ASSERT_TRUE(ApplyConfigOverrides(untouched, {}));
  EXPECT_EQ(untouched, (std::map<std::string, std::string>{{"GIT_CONFIG_COUNT", "abc"}}));

  struct Case {
    const char* count;
    std::optional<int32_t> parsed;
  };
  // An empty count means 0 and leading zeros are allowed, but signs, spaces and letters are
  // refused. 2147483647 is the largest int32_t, so one more is refused rather than wrapped.
  const Case cases[] = {{"", 0}, {"007", 7}, {"2147483647", 2147483647}, {"abc", std::nullopt}, {"-1", std::nullopt},
                        {" 1", std::nullopt}, {"+1", std::nullopt}, {"2147483648", std::nullopt}};
  for (const Case& c : cases) {
    Result<int32_t> count = InheritedConfigCount({{"GIT_CONFIG_COUNT", c.count}});
    if (c.parsed) {
      EXPECT_EQ(count.value(), *c.parsed) << c.count;
    } else {
      ASSERT_FALSE(count) << c.count;
      EXPECT_EQ(count.error().message, std::string("Refusing to run git with config overrides that may not apply. "
                                                   "GIT_CONFIG_COUNT is set to '") +
                                           c.count + "', which is not a count, so config overrides cannot be appended to it.");
    }
  }
  // This count is valid by itself, but one more entry would push it past the int32_t range.
  std::map<std::string, std::string> full{{"GIT_CONFIG_COUNT", "2147483647"}};
  Result<void> no_room = ApplyConfigOverrides(full, {{"a.b", "c"}});
  ASSERT_FALSE(no_room);
  EXPECT_EQ(no_room.error().message,
            "Refusing to run git with config overrides that may not apply. GIT_CONFIG_COUNT is 2147483647, leaving no "
            "room to append 1 more config overrides.");
  std::map<std::string, std::string> empty;
  // The explicit length keeps the NUL inside the value. The map must still be empty afterwards, so
  // a refusal leaves no half-written overrides behind.
  Result<void> nul = ApplyConfigOverrides(empty, {{"a.b", std::string("c\0d", 3)}});
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().message.ends_with("A config override contains NUL, which an environment entry cannot carry."));
  EXPECT_TRUE(empty.empty());
}

TEST(GitConfigOverridesTest, TheProbeListingMustHoldEveryWholeEntry) {
  const std::vector<GitConfigOverride> probe{{"filter.p.smudge", ""}, {"filter.p.required", "false"}};
  // Each listed entry is the key, a newline, the value and a NUL. Unrelated entries such as
  // core.bare are ignored, and an empty value still has its newline. The length of 57 keeps the
  // embedded NULs.
  EXPECT_TRUE(RequireProbeApplied(std::string("core.bare\nfalse\0filter.p.smudge\n\0filter.p.required\nfalse\0", 57), probe));
  // The entry begins with "filter.p.smudge" and a newline, just as the expected one does, but goes
  // on with "x". Matching must therefore run to the NUL; a prefix is not enough.
  Result<void> partial = RequireProbeApplied(std::string("filter.p.smudge\nx\0filter.p.required\nfalse\0", 42), probe);
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().message.find("'filter.p.smudge'"), std::string::npos);
}

TEST(GitRunnerHelpersTest, NulRecordsAndAsciiText) {
  struct Case {
    std::string bytes;
    std::vector<std::string> records;
    bool fails;
  };
  // Empty records are skipped, so a, NUL, NUL, b, NUL gives "a" and "b". A last record without its
  // NUL is an error, but the records before it have already been handed out.
  const Case cases[] = {{"", {}, false},
                        {std::string("a\0\0b\0", 5), {"a", "b"}, false},
                        {std::string("a\0b", 3), {"a"}, true},
                        {std::string("\0", 1), {}, false}};
  for (const Case& c : cases) {
    NulRecordReader reader(c.bytes);
    std::vector<std::string> records;
    bool failed = false;
    // Next has three outcomes: an error, an empty optional at the end of the input, or a record.
    // The error has to be checked first, since only a good result may be dereferenced.
    for (;;) {
      Result<std::optional<std::string_view>> next = reader.Next();
      if (!next) {
        failed = true;
        EXPECT_EQ(next.error().message, "borrowed_snapshot_review_context_invalid_index_listing");
        break;
      }
      if (!*next) break;
      records.emplace_back(**next);
    }
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(failed, c.fails);
  }
  EXPECT_TRUE(GitRunner::IsAscii(""));
  EXPECT_TRUE(GitRunner::IsAscii("abc/.mcp.json"));
  EXPECT_FALSE(GitRunner::IsAscii("caf\xC3\xA9"));
}

}  // namespace
}  // namespace drav
