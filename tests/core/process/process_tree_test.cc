#include "core/process/process_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "core/process/proc_stat.h"
#include "core/process/process_spawn.h"
#include "core/process/process_start_token.h"
#include "tests/support/process_test_util.h"

namespace drav {
namespace {

using testing_support::IsGone;
using testing_support::WaitFor;

// A child started for the test and always reaped by it.
class TestChild {
 public:
  explicit TestChild(std::string script) {
    auto child = SpawnChild({"sh", {"-c", std::move(script)}, ChildEnvironment({}), ""});
    EXPECT_TRUE(child.has_value());
    if (child) pid_ = child->pid;
  }
  ~TestChild() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  pid_t pid() const { return pid_; }
  // The wait status after the child ended.
  int Wait() {
    if (status_ < 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = status;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

TEST(ProcStatTest, CountsFieldsFromTheLastParenthesis) {
  const std::string tail = " 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 987654 23 24\n";
  struct Case {
    std::string text;
    std::optional<ProcStat> expected;
  };
  const Case cases[] = {
      {"42 (sleep) S 7" + tail, ProcStat{'S', 7, 987654, 0, 0, 14, 15}},
      {"42 (a) (b c) Z 9" + tail, ProcStat{'Z', 9, 987654, 0, 0, 14, 15}},
      {"42 ()) R 1" + tail, ProcStat{'R', 1, 987654, 0, 0, 14, 15}},
      {"42 (sleep) S 7 1 2 3", std::nullopt},
      {"42 sleep S 7" + tail, std::nullopt},
      {"42 (sleep) S x" + tail, std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseProcStat(c.text), c.expected);
  }
}

TEST(ProcessStartTokenTest, NamesTheIncarnation) {
  const std::optional<std::string> own = ProcessStartToken::ForPid(getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->rfind("linux:", 0), 0u);
  EXPECT_EQ(ProcessStartToken::ForPid(getpid()), own);
  EXPECT_EQ(ProcessStartToken::Matches(getpid(), *own), true);

  const std::string other_start = own->substr(0, own->rfind(':') + 1) + "1";
  EXPECT_EQ(ProcessStartToken::Matches(getpid(), other_start), false);
  for (const char* foreign : {"mac:abc:1", "no-colon", ":leading", ""}) {
    SCOPED_TRACE(foreign);
    EXPECT_EQ(ProcessStartToken::Matches(getpid(), foreign), std::nullopt);
  }
  EXPECT_TRUE(ProcessStartToken::SameScheme("linux:a", "linux:b"));
  EXPECT_FALSE(ProcessStartToken::SameScheme(":a", ":b"));
  EXPECT_FALSE(ProcessStartToken::SameScheme("linux:a", "mac:a"));
}

TEST(ProcessStartTokenTest, ExitedAndZombieProcessesHaveNoToken) {
  TestChild child("exit 0");
  ASSERT_GT(child.pid(), 0);
  const std::string recorded = "linux:boot:1";
  // Unreaped, the child is a zombie: gone already.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(ProcessStartToken::ForPid(child.pid()), std::nullopt);
  EXPECT_TRUE((ProcessIncarnation{child.pid(), recorded}.HasExited()));
  child.Wait();
  EXPECT_EQ(ProcessStartToken::ForPid(child.pid()), std::nullopt);
  EXPECT_EQ(ProcessStartToken::Matches(child.pid(), recorded), std::nullopt);
  EXPECT_TRUE((ProcessIncarnation{child.pid(), recorded}.HasExited()));
}

TEST(ProcessTreeTest, RefusesToKillAReusedPid) {
  TestChild child("exec sleep 60");
  const std::optional<std::string> token = ProcessStartToken::ForPid(child.pid());
  ASSERT_TRUE(token.has_value());
  // What an earlier process with this pid would have recorded.
  const std::string stale = token->substr(0, token->rfind(':') + 1) + "1";
  EXPECT_FALSE((ProcessIncarnation{child.pid(), *token}.HasExited()));
  EXPECT_TRUE((ProcessIncarnation{child.pid(), stale}.HasExited()));
  EXPECT_FALSE(ProcessTree::Matches(child.pid(), stale));
  EXPECT_TRUE(ProcessTree::Descendants(child.pid(), stale).empty());

  ProcessTree::Kill(child.pid(), stale);
  // Had the kill sent SIGKILL, that signal (sent first) would have ended the
  // child; it must die of our SIGTERM instead.
  kill(child.pid(), SIGTERM);
  const int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(ProcessTreeTest, KillsTheWholeTree) {
  TestChild root("sleep 60 & sh -c 'sleep 60 & wait' & wait");
  const std::optional<std::string> token = ProcessStartToken::ForPid(root.pid());
  ASSERT_TRUE(token.has_value());
  std::vector<std::pair<pid_t, std::string>> descendants;
  // Two children, one grandchild.
  ASSERT_TRUE(WaitFor([&] {
    descendants = ProcessTree::Descendants(root.pid(), *token);
    return descendants.size() == 3;
  }));
  const std::vector<pid_t> children = ProcessTree::Children(root.pid());
  EXPECT_EQ(children.size(), 2u);
  for (pid_t child : children) {
    EXPECT_NE(std::find_if(descendants.begin(), descendants.end(), [&](const auto& d) { return d.first == child; }),
              descendants.end());
  }

  ProcessTree::Kill(root.pid(), *token);
  // Children go first, so the root may end on its own (its `wait` returns)
  // before its SIGKILL arrives; either way it ends.
  root.Wait();
  for (const auto& [pid, ignored] : descendants) {
    EXPECT_TRUE(WaitFor([pid = pid] { return IsGone(pid); })) << pid;
  }
}

TEST(ProcessTreeTest, IgnoresNonPositivePids) {
  // kill(0) or kill(-1) would hit our own group or every process we may
  // signal; reaching the end of this test shows neither was sent.
  for (pid_t pid : {0, -1}) {
    ProcessTree::Kill(pid);
    ProcessTree::Kill(pid, *ProcessStartToken::ForPid(getpid()));
    EXPECT_TRUE(ProcessTree::Descendants(pid, "linux:x:1").empty());
    EXPECT_FALSE(ProcessTree::Matches(pid, "linux:x:1"));
  }
  ProcessTree::Kill(getpid());
}

}  // namespace
}  // namespace drav
