/*
 * Checks how a log path is chosen and how both output streams of a process are pointed at that
 * file. Path choice is tested from a table; redirection runs in a forked child that answers
 * through its exit code, so the test runner keeps its own streams while the parent reads what the
 * child wrote.
 */
#include "core/logging/std_err_capture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace drav {
namespace {

namespace fs = std::filesystem;

TEST(StdErrCaptureTest, ResolveTargetIgnoresAbsentEmptyAndBlankValues) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},          {"   ", std::nullopt},
      {"\t\n", std::nullopt},       {"/tmp/e.log", "/tmp/e.log"}, {" x.log", " x.log"},
  };
  // A blank value counts as none, but a usable one is not trimmed: " x.log" keeps its leading
  // space.
  for (const Case& c : cases) EXPECT_EQ(StdErrCapture::ResolveTarget(c.value), c.expected);
}

// Redirection changes the whole process, so it runs in a forked child.
int ApplyInChildAndPrint(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    bool applied = StdErrCapture::Apply(path);
    static constexpr char kOut[] = "to stdout\n";
    static constexpr char kErr[] = "to stderr\n";
    // Raw writes bypass stdio, so no buffered text is lost at _exit; sizeof minus 1 leaves out the
    // terminating NUL.
    bool written = ::write(STDOUT_FILENO, kOut, sizeof kOut - 1) == sizeof kOut - 1 &&
                   ::write(STDERR_FILENO, kErr, sizeof kErr - 1) == sizeof kErr - 1;
    ::_exit(applied && written ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StdErrCaptureTest, SendsBothStreamsToTheFileAppendingUnderANewDirectory) {
  fs::path dir = fs::temp_directory_path() / ("drav-stderr-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::path file = dir / "nested" / "stderr.log";

  ASSERT_EQ(ApplyInChildAndPrint(file.string()), 0);
  // The second run proves appending: a truncating open would leave two lines instead of four.
  ASSERT_EQ(ApplyInChildAndPrint(file.string()), 0);

  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str(), "to stdout\nto stderr\nto stdout\nto stderr\n");
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove_all(dir);
}

TEST(StdErrCaptureTest, AnswersFalseWhenTheFileCannotBeOpened) {
  fs::path dir = fs::temp_directory_path() / ("drav-stderr-bad-" + std::to_string(::getpid()));
  // The target path is itself a directory, so opening it for writing fails and the child exits
  // with 1.
  fs::create_directories(dir / "taken");
  EXPECT_EQ(ApplyInChildAndPrint((dir / "taken").string()), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace drav
