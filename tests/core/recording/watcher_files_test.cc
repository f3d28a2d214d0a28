#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <stdlib.h>

#include "core/process/process_start_token.h"
#include "core/recording/agent_session_notes.h"
#include "core/recording/recorder_claims.h"
#include "core/recording/subagent_hook_payloads.h"
#include "core/recording/watch_state.h"
#include "core/recording/watcher_liveness.h"
#include "tests/support/child_run.h"
#include "tests/support/flock_holder.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::ManualClock;
using testing_support::ModeBits;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

const std::chrono::system_clock::time_point kClaimNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h;

void SetClaimMtime(const std::string& path, std::chrono::system_clock::time_point time) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  timespec times[2] = {{since, 0}, {since, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::chrono::system_clock::time_point ClaimMtime(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec));
}

TEST(WatcherPathsTest, EnvironmentOverridesAndOutsideIdsNameNoPath) {
  ::unsetenv(WatcherPaths::kEnvironmentVariable);
  EXPECT_EQ(WatcherPaths::FromEnvironment(ConfigRoot("/cfg")).directory, "/cfg/watchers");
  ::setenv(WatcherPaths::kEnvironmentVariable, "/elsewhere", 1);
  EXPECT_EQ(WatcherPaths::FromEnvironment(ConfigRoot("/cfg")).directory, "/elsewhere");
  ::unsetenv(WatcherPaths::kEnvironmentVariable);
  WatcherPaths paths{"/w"};
  EXPECT_EQ(paths.PidFile("abc"), "/w/abc.pid");
  EXPECT_EQ(paths.SpawnLockFile("abc"), "/w/abc.spawnlock");
  for (std::string_view id : {"", "../x", "a/b", "/etc/passwd", "a\nb"}) {
    EXPECT_EQ(paths.PidFile(id), std::nullopt) << id;
    EXPECT_EQ(paths.SpawnLockFile(id), std::nullopt) << id;
  }
}

class RecorderClaimsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  WatcherPaths paths_{dir_ / "watchers"};
  ManualClock clock_{kClaimNow};
  RecorderClaims a_{paths_, clock_, "daemon-a", SystemAtomicWriteCalls()};
  RecorderClaims b_{paths_, clock_, "daemon-b", SystemAtomicWriteCalls()};
};

TEST_F(RecorderClaimsTest, FreshnessIsTheModificationTimeWithinSixtySecondsEitherWay) {
  EXPECT_EQ(a_.Read("s-1"), ClaimFreshness::kNoClaim);
  ASSERT_TRUE(a_.TryTake("s-1", "daemon-a", true));
  const std::string path = *a_.ClaimFile("s-1");
  EXPECT_EQ(ReadText(path), "hosted\ndaemon-a");
  EXPECT_EQ(ModeBits(path), 0600u);
  EXPECT_EQ(ModeBits(paths_.directory), 0700u);
  const std::pair<std::chrono::seconds, ClaimFreshness> cases[] = {
      {-59s, ClaimFreshness::kFresh}, {-61s, ClaimFreshness::kStale}, {30s, ClaimFreshness::kFresh},
      {61s, ClaimFreshness::kStale},  {0s, ClaimFreshness::kFresh},
  };
  for (const auto& [offset, freshness] : cases) {
    SetClaimMtime(path, kClaimNow + offset);
    EXPECT_EQ(a_.Read("s-1"), freshness) << offset.count();
  }
}

TEST_F(RecorderClaimsTest, TakingRespectsAnotherHoldersFreshClaim) {
  ASSERT_TRUE(b_.TryTake("s-1", "daemon-b", false));
  EXPECT_FALSE(a_.TryTake("s-1", "daemon-a", true));
  EXPECT_EQ(a_.Holder("s-1"), "daemon-b");
  // Its own fresh claim is rewritten, the kind may change.
  EXPECT_TRUE(b_.TryTake("s-1", "daemon-b", true));
  EXPECT_EQ(b_.Contents("s-1"), (ClaimContents{true, "daemon-b", true}));
  clock_.SetUtcNow(kClaimNow + 61s);
  EXPECT_TRUE(a_.TryTake("s-1", "daemon-a", true));
  EXPECT_EQ(a_.Holder("s-1"), "daemon-a");
  EXPECT_FALSE(b_.Keeps("s-1"));
  EXPECT_TRUE(a_.Keeps("s-1"));
}

TEST_F(RecorderClaimsTest, BeatTouchesOwnClaimsOnlyAndNeverRecreatesOne) {
  ASSERT_TRUE(a_.TryTake("s-1", "daemon-a", true));
  const std::string path = *a_.ClaimFile("s-1");
  clock_.SetUtcNow(kClaimNow + 45s);
  a_.Beat("s-1");
  EXPECT_EQ(ClaimMtime(path), kClaimNow + 45s);
  clock_.SetUtcNow(kClaimNow + 200s);
  ASSERT_TRUE(b_.TryTake("s-1", "daemon-b", true));
  clock_.SetUtcNow(kClaimNow + 230s);
  a_.Beat("s-1");  // taken over: left alone
  EXPECT_EQ(ClaimMtime(path), kClaimNow + 200s);
  b_.Release("s-1");
  b_.Beat("s-1");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(a_.Read("s-1"), ClaimFreshness::kNoClaim);
}

TEST_F(RecorderClaimsTest, UnreadableContentsCountAsHeldButNamingNoHolder) {
  std::filesystem::create_directories(paths_.directory);
  const std::string path = *a_.ClaimFile("s-1");
  const std::string whole = RecorderClaims::Encode(true, "daemon-b");
  for (size_t length = 0; length <= whole.size(); ++length) {
    WriteText(path, whole.substr(0, length));
    SetClaimMtime(path, kClaimNow);
    const bool readable = length > std::string("hosted\n").size();
    EXPECT_EQ(a_.Contents("s-1").readable, readable) << length;
    // A fresh claim whose holder cannot be read is not taken.
    EXPECT_EQ(a_.TryTake("s-1", "daemon-a", true), false) << length;
    EXPECT_EQ(a_.Keeps("s-1"), !readable) << length;
  }
  WriteText(path, "hosted");
  EXPECT_EQ(a_.Holder("s-1"), std::nullopt);
  EXPECT_TRUE(a_.Keeps("s-1"));
  RecorderClaims anonymous(paths_, clock_, std::nullopt, SystemAtomicWriteCalls());
  EXPECT_TRUE(anonymous.Keeps("s-1"));
  a_.ReleaseIfHeldBy("s-1", "daemon-a");
  EXPECT_TRUE(std::filesystem::exists(path));
  a_.ReleaseIfHeldBy("s-1", std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(a_.Keeps("s-1"));
}

// Under the spawn lock a claim that names no claim is damaged: it is moved
// aside with its bytes, and the key can be taken at once. A whole claim of
// another holder is never moved.
TEST_F(RecorderClaimsTest, ADamagedClaimIsSetAsideAndTheKeyTakenAtOnce) {
  const std::string path = *a_.ClaimFile("s-1");
  enum class Planted { kText, kDirectory, kLink };
  const std::pair<Planted, std::string> cases[] = {
      {Planted::kText, ""},
      {Planted::kText, "hosted\n"},
      {Planted::kText, "\x01\x02garbage"},
      {Planted::kText, "other\nd-b"},
      {Planted::kText, std::string(70 * 1024, 'x')},
      {Planted::kDirectory, ""},
      {Planted::kLink, ""},
  };
  for (const auto& [planted, text] : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    std::filesystem::remove_all(paths_.directory);
    std::filesystem::create_directories(paths_.directory);
    if (planted == Planted::kText) WriteText(path, text);
    if (planted == Planted::kDirectory) std::filesystem::create_directories(path + "/inside");
    if (planted == Planted::kLink) testing_support::MakeLink(dir_ / "nowhere", path);
    const std::optional<Result<std::string>> aside = a_.SetAsideDamaged("s-1");
    ASSERT_TRUE(aside.has_value());
    ASSERT_TRUE(aside->has_value()) << aside->error().message;
    EXPECT_TRUE((**aside).starts_with(path + ".corrupt-")) << **aside;
    if (planted == Planted::kText) EXPECT_EQ(ReadText(**aside), text);
    if (planted == Planted::kDirectory) EXPECT_TRUE(std::filesystem::is_directory(**aside + "/inside"));
    EXPECT_TRUE(a_.TryTake("s-1", "daemon-a", true));
    EXPECT_EQ(a_.Holder("s-1"), "daemon-a");
  }
  std::filesystem::remove_all(paths_.directory);
  EXPECT_FALSE(a_.SetAsideDamaged("s-1").has_value());
  ASSERT_TRUE(b_.TryTake("s-1", "daemon-b", false));
  EXPECT_FALSE(a_.SetAsideDamaged("s-1").has_value());
  EXPECT_EQ(a_.Holder("s-1"), "daemon-b");
  EXPECT_EQ(testing_support::ListNames(paths_.directory).size(), 1u);
}

TEST_F(RecorderClaimsTest, KeysOutsideTheDirectoryAreRefused) {
  std::filesystem::create_directories(dir_ / "outside");
  for (std::string_view key : {"../outside/x", "a/b", ""}) {
    EXPECT_FALSE(a_.TryTake(key, "daemon-a", true)) << key;
    EXPECT_EQ(a_.Read(key), ClaimFreshness::kNoClaim) << key;
    EXPECT_FALSE(a_.Keeps(key)) << key;
  }
  EXPECT_TRUE(testing_support::ListNames(dir_ / "outside").empty());
  // A claim file planted as a link is not read through, and taking it over
  // replaces the link itself.
  std::filesystem::create_directories(paths_.directory);
  WriteText(dir_ / "outside/target", "hosted\ndaemon-b");
  testing_support::MakeLink(dir_ / "outside/target", *a_.ClaimFile("s-1"));
  EXPECT_FALSE(a_.Contents("s-1").readable);
  clock_.SetUtcNow(kClaimNow + 1h);
  EXPECT_TRUE(a_.TryTake("s-1", "daemon-a", true));
  EXPECT_EQ(ReadText(dir_ / "outside/target"), "hosted\ndaemon-b");
}

TEST(WatcherLivenessTest, PidFilesOfLiveDeadAndReusedProcesses) {
  TempDir dir;
  WatcherPaths paths{dir.path()};
  EXPECT_FALSE(WatcherLiveness::PidAlive(paths, "none"));
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  const std::optional<std::string> token = ProcessStartToken::ForPid(child);
  ASSERT_TRUE(token.has_value());
  const std::pair<std::string, bool> cases[] = {
      {std::to_string(child), true},
      {" " + std::to_string(child) + " \n" + *token + "\n", true},
      {std::to_string(child) + "\nlinux:other-boot:1", false},
      {"not a pid", false},
      {"", false},
      {"2147483647", false},
  };
  for (const auto& [text, alive] : cases) {
    WriteText(dir / "s.pid", text);
    EXPECT_EQ(WatcherLiveness::PidAlive(paths, "s"), alive) << text;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  WriteText(dir / "s.pid", std::to_string(child));
  EXPECT_FALSE(WatcherLiveness::PidAlive(paths, "s"));
  // A pid file that exists but cannot be read counts as a live watcher.
  std::filesystem::create_directory(dir / "d.pid");
  EXPECT_TRUE(WatcherLiveness::PidAlive(paths, "d"));
  EXPECT_FALSE(WatcherLiveness::PidAlive(paths, "../d"));
}

TEST(WatcherLivenessTest, SpawnLockHeldByAnotherProcessSkipsTheAction) {
  TempDir dir;
  WatcherPaths paths{dir / "watchers"};
  int runs = 0;
  auto action = [&]() -> boost::asio::awaitable<void> {
    ++runs;
    co_return;
  };
  EXPECT_TRUE(testing_support::RunAwaitable(WatcherLiveness::WithSpawnLock(paths, "s", action)));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ModeBits(paths.directory), 0700u);
  EXPECT_EQ(ModeBits(*paths.SpawnLockFile("s")), 0600u);

  // flock(1) holds the lock from another process.
  {
    testing_support::FlockHolder holder(*paths.SpawnLockFile("s"));
    EXPECT_FALSE(testing_support::RunAwaitable(WatcherLiveness::WithSpawnLock(paths, "s", action)));
    EXPECT_EQ(runs, 1);
  }
  // The lock file stays, and the lock is free again once flock is gone.
  EXPECT_TRUE(testing_support::RunAwaitable(WatcherLiveness::WithSpawnLock(paths, "s", action)));
  EXPECT_TRUE(std::filesystem::exists(*paths.SpawnLockFile("s")));
  EXPECT_FALSE(testing_support::RunAwaitable(WatcherLiveness::WithSpawnLock(paths, "../s", action)));
}

TEST(AgentSessionNotesTest, ClaimantsAreDigitNamesAndNotesOfExactlyTwoLines) {
  TempDir dir;
  ConfigRoot root(dir.path());
  std::filesystem::create_directories(dir / "agent-sessions");
  const std::string self = std::to_string(::getpid());
  const std::string token = *ProcessStartToken::ForPid(::getpid());
  for (std::string_view name : {"0", "-5", "+5", "12a", "007x", "007", "12"}) {
    WriteText(dir / ("agent-sessions/" + std::string(name)), "x\ny");
  }
  std::vector<int> claimants = AgentSessionNotes(root).Claimants();
  std::sort(claimants.begin(), claimants.end());
  EXPECT_EQ(claimants, (std::vector<int>{7, 12}));

  WriteText(dir / ("agent-sessions/" + self), "AB-CD-ef\n" + token);
  AgentSessionNotes notes(root);
  auto never_gone = [](int, std::string_view) { return false; };
  EXPECT_EQ(notes.LiveClaimant(*SessionId::Parse("abcdEF"), never_gone), (ProcessIncarnation{::getpid(), token}));
  EXPECT_EQ(notes.LiveClaimantOtherThan(*SessionId::Parse("abcdef"), ::getpid(), never_gone), std::nullopt);
  // The default gone test sees this process alive.
  EXPECT_TRUE(notes.LiveClaimantOtherThan(*SessionId::Parse("abcdef"), 0).has_value());
  EXPECT_EQ(notes.LiveClaimant(*SessionId::Parse("abcdef"), [](int, std::string_view) { return true; }), std::nullopt);
  WriteText(dir / ("agent-sessions/" + self), "abcdef\n" + token + "\n");
  EXPECT_EQ(notes.LiveClaimant(*SessionId::Parse("abcdef"), never_gone), std::nullopt);
  EXPECT_TRUE(AgentSessionNotes(ConfigRoot(dir / "missing")).Claimants().empty());
}

TEST(SubagentHookPayloadsTest, BodiesHoldTheirMembersInOrder) {
  EXPECT_EQ(SubagentHookPayloads::Start("p", "a", "t", "/x.jsonl", std::nullopt, false),
            R"({"hook_event_name":"subagent_start","session_id":"p","agent_id":"a","agent_type":"t",)"
            R"("transcript_path":"/x.jsonl","cwd":""})");
  EXPECT_EQ(SubagentHookPayloads::Start("p", "a", "t", "/x.jsonl", "call-1", true),
            R"({"hook_event_name":"subagent_start","session_id":"p","agent_id":"a","agent_type":"t",)"
            R"("transcript_path":"/x.jsonl","cwd":"","spawn_call_id":"call-1","strict":true})");
  EXPECT_EQ(SubagentHookPayloads::Stop("p", "a", "t", "/x.jsonl", false),
            R"({"hook_event_name":"subagent_stop","session_id":"p","agent_id":"a","agent_type":"t",)"
            R"("transcript_path":"/x.jsonl","cwd":"","stop_hook_active":false,)"
            R"("agent_transcript_path":"/x.jsonl","last_assistant_message":""})");
}

TEST(WatchStateTest, ANewStateStartsAtItsInitialValues) {
  WatchState state;
  EXPECT_EQ(state.lines_processed, 0);
  EXPECT_FALSE(state.vendor->SubagentStopDue());
  EXPECT_EQ(state.harness_titles_recorded, std::nullopt);
  EXPECT_EQ(state.commits.Pending(), std::nullopt);
  EXPECT_FALSE(state.commits.Lapsed());
  EXPECT_EQ(state.last_repo_detection, std::chrono::system_clock::time_point{});
  EXPECT_EQ(state.idle_allowance, std::chrono::nanoseconds{0});
}

}  // namespace
}  // namespace drav
