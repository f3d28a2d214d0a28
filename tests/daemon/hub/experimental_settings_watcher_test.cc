// The watcher of experimental.json, on a real configuration root with real
// inotify and a manual clock for the quiet period.

#include "daemon/hub/experimental_settings_watcher.h"

#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "daemon/config/daemon_config.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/wait_until.h"
#include "tests/tools/test_server/hub_test_support.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::WaitUntil;
using testing_support::WriteText;

class ExperimentalSettingsWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { config_.paths.config_root = ConfigRoot(root_.path()); }
  void TearDown() override { Stop(); }

  void StartWatcher() {
    loop_.Do([&] {
      watcher_ = std::make_unique<ExperimentalSettingsWatcher>(
          loop_.executor(), config_, refresh_, clock_, LoggerFactory::Instance().CreateLogger("drav.Hub.ExperimentalSettingsWatcher"));
      running_ = boost::asio::co_spawn(loop_.executor(), watcher_->RunAsync(stop_.Token()), boost::asio::use_future);
    });
    ASSERT_TRUE(WaitUntil([&] { return Started(); }));
  }
  void Stop() {
    if (!watcher_) return;
    loop_.Do([&] { stop_.Cancel(); });
    running_.wait();
    loop_.Do([&] { watcher_.reset(); });
  }
  bool Started() {
    bool started = false;
    loop_.Do([&] { started = watcher_->started().IsSet(); });
    return started;
  }
  size_t Seen() {
    size_t seen = 0;
    loop_.Do([&] { seen = watcher_->changes_seen(); });
    return seen;
  }
  // Moves the clock on and lets the loop run what came due.
  void Advance(std::chrono::milliseconds by) {
    clock_.Advance(by);
    loop_.Do([] {});
  }
  std::string File(std::string_view name) const { return root_.path() + "/" + std::string(name); }

  testing_support::CapturedLog log_;
  testing_support::TempDir root_;
  testing_support::ManualClock clock_;
  DaemonConfig config_;
  testing_support::LoopThread loop_;
  CancelSource stop_;
  std::unique_ptr<ExperimentalSettingsWatcher> watcher_;
  std::future<void> running_;
  struct CountingRefresh final : ICapabilityRefreshRequest {
    void RequestRefresh(std::string_view reason, bool force) override {
      EXPECT_EQ(reason, "experimental settings changed");
      EXPECT_FALSE(force);
      ++refreshes;
    }
    std::atomic<int> refreshes = 0;
  };
  Shared<CountingRefresh> refresh_ = MakeShared<CountingRefresh>();
  std::atomic<int>& refreshes_ = refresh_->refreshes;
};

TEST_F(ExperimentalSettingsWatcherTest, ABurstOfWritesGivesOneRefreshAQuietPeriodAfterTheLast) {
  WriteText(File("experimental.json"), "{}");
  StartWatcher();
  // The kernel merges identical events its reader has not taken yet, so
  // each write waits for the watcher to take the one before; the manual
  // clock stands still meanwhile, so the writes are one burst to it.
  for (size_t i = 0; i < 3; ++i) {
    WriteText(File("experimental.json"), "{\"p\":{}}");
    ASSERT_TRUE(WaitUntil([&] { return Seen() == i + 1; }));
  }
  Advance(249ms);
  EXPECT_EQ(refreshes_.load(), 0);
  Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return refreshes_.load() == 1; }));
  Advance(10s);
  EXPECT_EQ(refreshes_.load(), 1);
}

TEST_F(ExperimentalSettingsWatcherTest, RenamesOntoOrAwayFromTheFileCountOtherFilesDoNot) {
  WriteText(File("experimental.json"), "{}");
  StartWatcher();
  struct Step {
    std::string name;
    std::function<void()> act;
    int refreshes;
  };
  const std::vector<Step> steps = {
      {"another file", [&] { WriteText(File("other.json"), "{}"); }, 0},
      {"rename onto",
       [&] {
         WriteText(File(".tmp-experimental"), "{}");
         ASSERT_EQ(::rename(File(".tmp-experimental").c_str(), File("experimental.json").c_str()), 0);
       },
       1},
      {"rename away", [&] { ASSERT_EQ(::rename(File("experimental.json").c_str(), File("old.json").c_str()), 0); }, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t seen = Seen();
    step.act();
    if (step.refreshes > refreshes_.load()) {
      ASSERT_TRUE(WaitUntil([&] { return Seen() > seen; }));
      Advance(250ms);
      ASSERT_TRUE(WaitUntil([&] { return refreshes_.load() == step.refreshes; }));
    } else {
      // Give the other file's events time to arrive, then make sure they
      // armed nothing.
      WriteText(File("experimental.json"), "{}");
      ASSERT_TRUE(WaitUntil([&] { return Seen() > seen; }));
      Advance(250ms);
      ASSERT_TRUE(WaitUntil([&] { return refreshes_.load() == 1; }));
      refreshes_ = 0;
      EXPECT_EQ(Seen(), seen + 1);
    }
  }
}

TEST_F(ExperimentalSettingsWatcherTest, AStartUpSwitchThatDiffersRefreshesAtOnce) {
  // Before the start-up resolved the transport nothing differs: that
  // resolution reads the saved settings itself.
  config_.vendors.codex_app_server_by_default = true;
  EXPECT_FALSE(ExperimentalSettingsWatcher::SavedDiffers(config_));
  config_.vendors.codex_resolution.generation = 1;
  for (bool by_default : {false, true}) {
    SCOPED_TRACE(by_default);
    config_.vendors.codex_app_server_by_default = by_default;
    EXPECT_EQ(ExperimentalSettingsWatcher::SavedDiffers(config_), by_default);
    refreshes_ = 0;
    StartWatcher();
    if (by_default) {
      ASSERT_TRUE(WaitUntil([&] { return refreshes_.load() == 1; }));
    } else {
      Advance(10s);
      EXPECT_EQ(refreshes_.load(), 0);
    }
    Stop();
    stop_ = CancelSource();
  }
}

TEST_F(ExperimentalSettingsWatcherTest, AnUnwatchableRootIsLoggedOnceAndTheWatcherEnds) {
  WriteText(root_.path() + "/file", "x");
  config_.paths.config_root = ConfigRoot(root_.path() + "/file/config");
  StartWatcher();
  ASSERT_EQ(running_.wait_for(10s), std::future_status::ready);
  size_t lines = 0;
  for (const auto& text : log_.Texts()) lines += text.find("for experimental settings") != std::string::npos;
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(log_.Contains("Cannot watch " + root_.path() + "/file/config"));
}

TEST(ExperimentalSettingsWatcherNamesTest, MatchesTheFileByNameOrByARenamesOldName) {
  using Kind = DirectoryChange::Kind;
  const std::pair<DirectoryChange, bool> cases[] = {
      {{Kind::kWritten, "experimental.json", ""}, true},
      {{Kind::kWritten, "experimental.json.bak", ""}, false},
      {{Kind::kRenamed, "", "experimental.json"}, true},
      {{Kind::kRenamed, "x", "experimental.json"}, true},
      {{Kind::kDeleted, "Experimental.json", ""}, false},
      {{Kind::kCreated, "", "experimental.json"}, false},
  };
  for (const auto& [change, expected] : cases) {
    EXPECT_EQ(ExperimentalSettingsWatcher::Names(change, "experimental.json"), expected) << change.name;
  }
}

}  // namespace
}  // namespace drav
