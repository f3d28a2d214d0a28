#include "core/config/machine_id.h"

#include <set>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fs/unique_fd.h"
#include "tests/support/captured_log.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::ListNames;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

bool IsIdentifier(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class MachineIdTest : public ::testing::Test {
 protected:
  TempDir temp_;
  ConfigRoot root_{temp_ / "config"};  // created by Create
  MachineId machine_id_{root_};
};

TEST_F(MachineIdTest, CreatesOnceAndThenReadsTheSameIdentifier) {
  EXPECT_EQ(machine_id_.Read(), MachineIdRead{});
  auto first = machine_id_.Create();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(IsIdentifier(*first)) << *first;
  EXPECT_EQ(ReadText(machine_id_.path()), R"({"id":")" + *first + R"("})");
  EXPECT_EQ(machine_id_.Create().value(), *first);
  EXPECT_EQ(machine_id_.Read(), (MachineIdRead{*first, false, false}));
  EXPECT_EQ(ListNames(root_.Directory()), std::vector<std::string>{"machine.json"});
}

TEST_F(MachineIdTest, ReadsAnIdentifierUnchanged) {
  ASSERT_TRUE(machine_id_.Create().has_value());
  WriteText(machine_id_.path(), R"({"other":[1,{"x":2}],"id":"  Spaced Id  "})");
  EXPECT_EQ(machine_id_.Read(), (MachineIdRead{"  Spaced Id  ", false, false}));
  EXPECT_EQ(machine_id_.Create().value(), "  Spaced Id  ");
}

// The damaged bytes are set aside (with a warning), never written over.
std::vector<std::string> SetAside(const std::string& directory) {
  std::vector<std::string> aside;
  for (const std::string& name : ListNames(directory)) {
    if (name.starts_with("machine.json.corrupt-")) aside.push_back(directory + "/" + name);
  }
  return aside;
}

TEST_F(MachineIdTest, ReplacesADamagedFileOnceItIsSetAside) {
  const std::string damaged[] = {
      R"({"id":""})", R"({"id":"   "})", R"({"id":null})", "{}", "not json", "", R"({"id":"abc")", "[]",
      R"({"id":5})",
  };
  ASSERT_TRUE(machine_id_.Create().has_value());
  for (const std::string& text : damaged) {
    WriteText(machine_id_.path(), text);
    EXPECT_EQ(machine_id_.Read(), (MachineIdRead{std::nullopt, true, false})) << text;
    testing_support::CapturedLog log;
    auto id = machine_id_.Create();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(IsIdentifier(*id)) << text;
    EXPECT_EQ(ReadText(machine_id_.path()), R"({"id":")" + *id + R"("})") << text;
    const std::vector<std::string> aside = SetAside(root_.Directory());
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(ReadText(aside[0]), text);
    EXPECT_TRUE(log.Contains("The damaged machine identity at " + machine_id_.path() + " was set aside as " +
                             aside[0]))
        << text;
    EXPECT_EQ(ListNames(root_.Directory()).size(), 2u);
    ::unlink(aside[0].c_str());
  }
}

// Every prefix of a good file reads as the identifier (only the whole file)
// or as damaged, and Create() then leaves one whole file behind.
TEST_F(MachineIdTest, EveryTruncationReadsAsDamagedAndIsReplacedWhole) {
  ASSERT_TRUE(machine_id_.Create().has_value());
  const std::string whole = ReadText(machine_id_.path());
  for (size_t length = 0; length < whole.size(); ++length) {
    const std::string prefix = whole.substr(0, length);
    WriteText(machine_id_.path(), prefix);
    EXPECT_EQ(machine_id_.Read(), (MachineIdRead{std::nullopt, true, false})) << prefix;
    auto id = machine_id_.Create();
    ASSERT_TRUE(id.has_value()) << prefix;
    EXPECT_EQ(ReadText(machine_id_.path()), R"({"id":")" + *id + R"("})") << prefix;
    for (const std::string& aside : SetAside(root_.Directory())) {
      EXPECT_EQ(ReadText(aside), prefix);
      ::unlink(aside.c_str());
    }
  }
}

TEST_F(MachineIdTest, PublishingWithoutOverwriteNeverReplaces) {
  ASSERT_EQ(::mkdir(root_.Directory().c_str(), 0700), 0);
  EXPECT_TRUE(machine_id_.TryPublish("first", false));
  EXPECT_FALSE(machine_id_.TryPublish("second", false));
  EXPECT_EQ(machine_id_.Read().id, "first");
  EXPECT_TRUE(machine_id_.TryPublish("third", true));
  EXPECT_EQ(machine_id_.Read().id, "third");
  EXPECT_EQ(ListNames(root_.Directory()), std::vector<std::string>{"machine.json"});
}

TEST_F(MachineIdTest, FailsOnlyWhenTheRootCannotBeCreated) {
  WriteText(root_.Directory(), "a file where the directory belongs");
  EXPECT_FALSE(machine_id_.Create().has_value());
}

TEST_F(MachineIdTest, RacingProcessesAllGetTheWinnersIdentifier) {
  constexpr int kProcesses = 8;
  int start[2];
  int results[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char go;
      // Every child blocks here until the parent closes the pipe, so all
      // of them start creating at once.
      (void)::read(start[0], &go, 1);
      auto id = MachineId(root_).Create();
      std::string line = (id ? *id : std::string("error")) + "\n";
      ::_exit(WriteAll(results[1], line) == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  ::close(results[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string all;
  char buffer[512];
  for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<size_t>(n));
  ::close(results[0]);

  std::set<std::string> ids;
  size_t lines = 0;
  for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
    ids.insert(all.substr(at, end - at));
  }
  EXPECT_EQ(lines, static_cast<size_t>(kProcesses));
  ASSERT_EQ(ids.size(), 1u) << all;
  EXPECT_EQ(machine_id_.Read().id, *ids.begin());
  EXPECT_EQ(ListNames(root_.Directory()), std::vector<std::string>{"machine.json"});
}

}  // namespace
}  // namespace drav
