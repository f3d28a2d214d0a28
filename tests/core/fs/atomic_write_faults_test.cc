// Each file-system step of the atomic write failed in turn: whatever fails,
// the target holds its old content or the new one, never a mix, and nothing
// else in its directory is left behind or changed.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/atomic_write.h"
#include "tests/support/faulty_atomic_write_calls.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::FaultyAtomicWriteCalls;
using testing_support::ListNames;
using testing_support::ModeBits;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

const std::string kOldContent = "old content, which a reader may still be holding\n";
// Longer than the old, so that a torn write would show as a mix of the two.
const std::string kNewContent = std::string(64 * 1024, 'n') + "\n";

// The calls of one clean write, in order: the steps there are to fail.
std::vector<std::string> CleanWriteSteps(const std::string& target) {
  FaultyAtomicWriteCalls calls;
  EXPECT_TRUE(WriteFileAtomicWith(calls, target, kNewContent));
  return calls.steps();
}

TEST(AtomicWriteFaultsTest, EveryFailedStepLeavesTheOldContentOrTheNew) {
  {
    TempDir dir;
    EXPECT_EQ(CleanWriteSteps(dir / "state.json"),
              (std::vector<std::string>{"open", "fchmod", "write", "fsync", "close", "rename", "open directory",
                                        "fsync directory", "close directory"}));
  }
  struct Failure {
    int error;
    bool short_write;
  };
  const Failure failures[] = {{EIO, false}, {ENOSPC, false}, {0, true}};
  for (bool had_old : {true, false}) {
    TempDir probe;
    const std::vector<std::string> steps = CleanWriteSteps(probe / "state.json");
    const size_t rename_at = std::find(steps.begin(), steps.end(), "rename") - steps.begin();
    for (size_t call = 0; call < steps.size(); ++call) {
      for (const Failure& failure : failures) {
        if (failure.short_write && steps[call] != "write") continue;
        SCOPED_TRACE(steps[call] + (failure.short_write ? " short" : " errno " + std::to_string(failure.error)) +
                     (had_old ? ", over an old file" : ", new file"));
        TempDir dir;
        const std::string target = dir / "state.json";
        const std::string neighbour = dir / "other.json";
        WriteText(neighbour, "neighbour\n");
        if (had_old) WriteText(target, kOldContent);

        FaultyAtomicWriteCalls calls({.call = call, .error = failure.error, .short_write = failure.short_write});
        Result<void> written = WriteFileAtomicWith(calls, target, kNewContent);
        ASSERT_TRUE(calls.injected());

        std::vector<std::string> expected_names = {"other.json"};
        const bool replaced = call > rename_at || failure.short_write;
        if (had_old || replaced) expected_names.push_back("state.json");
        std::sort(expected_names.begin(), expected_names.end());
        EXPECT_EQ(ListNames(dir.path()), expected_names);
        EXPECT_EQ(ReadText(neighbour), "neighbour\n");
        if (replaced) {
          EXPECT_EQ(ReadText(target), kNewContent);
          EXPECT_EQ(ModeBits(target), 0600u);
        } else if (had_old) {
          EXPECT_EQ(ReadText(target), kOldContent);
        }
        // A short write is retried to the end; a failure after the rename
        // (the directory's sync) is still reported, over the new content.
        const bool reported = !failure.short_write && steps[call] != "close directory";
        EXPECT_EQ(!written, reported);
        if (!written) EXPECT_EQ(written.error().system.value(), failure.error);
      }
    }
  }
}

}  // namespace
}  // namespace drav
