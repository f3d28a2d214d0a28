// The kernel's change notifications for one directory, on a real temporary
// directory.

#include "core/fs/directory_watch.h"

#include <stdio.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/support/runtime_test_files.h"
#include "tests/support/wait_until.h"
#include "tests/tools/test_server/hub_test_support.h"

namespace drav {
namespace {

using Kind = DirectoryChange::Kind;
using testing_support::TempDir;
using testing_support::WriteText;

class DirectoryWatchTest : public ::testing::Test {
 protected:
  void StartWatch() {
    Result<std::unique_ptr<DirectoryWatch>> opened = DirectoryWatch::Open(loop_.executor(), dir_.path());
    ASSERT_TRUE(opened) << opened.error().message;
    watch_ = std::move(*opened);
    loop_.Do([&] {
      ended_ = boost::asio::co_spawn(
          loop_.executor(),
          watch_->RunAsync(
              [this](const DirectoryChange& change) {
                std::lock_guard lock(mutex_);
                changes_.push_back(change);
              },
              [this](const Error&) { ++lost_; }, stop_.Token()),
          boost::asio::use_future);
    });
  }
  void TearDown() override {
    if (!watch_) return;
    loop_.Do([&] { stop_.Cancel(); });
    if (ended_.valid()) ended_.wait();
  }
  std::vector<DirectoryChange> Changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  // A rename within the directory: one paired change, or, when a read of
  // the queue fell between the kernel's two halves of it, a departure of the
  // old name and an arrival of the new one (moves are paired within a read).
  bool WaitForRename(const std::string& to, const std::string& from) {
    return testing_support::WaitUntil([&] {
      bool left = false;
      bool came = false;
      for (const auto& c : Changes()) {
        if (c == DirectoryChange{Kind::kRenamed, to, from}) return true;
        left = left || c == DirectoryChange{Kind::kRenamed, "", from};
        came = came || c == DirectoryChange{Kind::kRenamed, to, ""};
      }
      return left && came;
    });
  }
  bool WaitForChange(const DirectoryChange& change) {
    return testing_support::WaitUntil([&] {
      for (const auto& c : Changes()) {
        if (c == change) return true;
      }
      return false;
    });
  }

  TempDir dir_;
  testing_support::LoopThread loop_;
  CancelSource stop_;
  std::unique_ptr<DirectoryWatch> watch_;
  std::future<Result<void>> ended_;
  std::mutex mutex_;
  std::vector<DirectoryChange> changes_;
  std::atomic<int> lost_ = 0;
};

TEST_F(DirectoryWatchTest, ReportsCreationsWritesRenamesAndDeletions) {
  const std::string outside = dir_.path() + "-outside";
  StartWatch();
  WriteText(dir_.path() + "/a.json", "{}");
  ASSERT_TRUE(WaitForChange({Kind::kCreated, "a.json", ""}));
  ASSERT_TRUE(WaitForChange({Kind::kWritten, "a.json", ""}));
  ASSERT_EQ(::rename((dir_.path() + "/a.json").c_str(), (dir_.path() + "/b.json").c_str()), 0);
  ASSERT_TRUE(WaitForRename("b.json", "a.json"));
  ASSERT_EQ(::rename((dir_.path() + "/b.json").c_str(), outside.c_str()), 0);
  ASSERT_TRUE(WaitForChange({Kind::kRenamed, "", "b.json"}));
  ASSERT_EQ(::rename(outside.c_str(), (dir_.path() + "/c.json").c_str()), 0);
  ASSERT_TRUE(WaitForChange({Kind::kRenamed, "c.json", ""}));
  ASSERT_EQ(::unlink((dir_.path() + "/c.json").c_str()), 0);
  ASSERT_TRUE(WaitForChange({Kind::kDeleted, "c.json", ""}));
  EXPECT_EQ(lost_.load(), 0);
}

TEST_F(DirectoryWatchTest, TheWatchEndsWithAnErrorWhenTheDirectoryGoes) {
  StartWatch();
  ASSERT_EQ(::rmdir(dir_.path().c_str()), 0);
  ASSERT_EQ(ended_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Result<void> ended = ended_.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, ErrorReason::kNotFound);
}

TEST(DirectoryWatchOpenTest, AMissingDirectoryIsRefused) {
  testing_support::LoopThread loop;
  const testing_support::TempDir dir;
  const Result<std::unique_ptr<DirectoryWatch>> opened = DirectoryWatch::Open(loop.executor(), dir / "missing");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().system, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace drav
