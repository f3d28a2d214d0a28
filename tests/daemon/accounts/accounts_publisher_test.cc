#include "daemon/accounts/accounts_publisher.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/spawn.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/account_refresh_requests_double.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::WaitUntil;

class RecordingAccountsLink final : public IAccountsServerLink {
 public:
  boost::asio::awaitable<void> AccountsChangedAsync(AccountsSnapshotDto snapshot) override {
    sent.push_back(std::move(snapshot));
    co_return;
  }
  std::vector<AccountsSnapshotDto> sent;
};

boost::asio::awaitable<bool> Rebuilt(AccountsPublisher& publisher) {
  co_await publisher.RebuildAsync();
  co_return true;
}

// Long enough for the loop to run what is ready when nothing should happen.
constexpr std::chrono::milliseconds kPublisherQuietLook{100};

json::DateTimeOffset PublisherTestInstant(int minute) {
  return json::DateTimeOffset{.utc_ticks = json::DateTimeOffset::kUnixEpochTicks +
                                           (1'800'000'000LL + minute * 60) * json::DateTimeOffset::kTicksPerSecond};
}

class AccountsPublisherTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    store_.emplace((root_ / "accounts").string(), SystemAtomicWriteCalls());
  }

  void TearDown() override {
    if (publisher_) {
      stop_.Cancel();
      bool stopped = false;
      Spawn(io_.get_executor(), "publisher stop",
            [](AccountsPublisher& publisher, bool& done) -> boost::asio::awaitable<void> {
              co_await publisher.StopAsync();
              done = true;
            }(*publisher_, stopped));
      EXPECT_TRUE(WaitUntil(io_, [&] { return stopped && polling_done_; }));
    }
    ScratchDirTest::TearDown();
  }

  std::unique_ptr<AccountsPublisher> Make(std::chrono::nanoseconds send_interval) {
    return std::make_unique<AccountsPublisher>(
        io_.get_executor(),
        AccountsPublisher::Options{.store = store_, .home = root_.string(), .send_interval = send_interval},
        MakeShared<PublishedAccountsSnapshot>(), link_, refreshes_, announced_, notifier_, clock_,
        LoggerFactory::Instance().CreateLogger("drav.Accounts.AccountsPublisher"));
  }

  // A publisher that polls on the manual clock, after its first, forced
  // poll.
  void StartPolling() {
    publisher_ = Make(AccountsPublisher::kSendInterval);
    polling_done_ = false;
    Spawn(io_.get_executor(), "publisher polling",
          [](AccountsPublisher& publisher, CancelToken stop, bool& done) -> boost::asio::awaitable<void> {
            co_await publisher.RunAsync(stop);
            done = true;
          }(*publisher_, stop_.Token(), polling_done_));
    ASSERT_TRUE(WaitUntil(io_, [&] { return publisher_->Current() != nullptr && clock_.WaiterCount() >= 1; }));
  }

  // One more poll of the running publisher.
  void Poll() {
    const size_t waiting = clock_.WaiterCount();
    clock_.Advance(AccountsPublisher::kPollPeriod);
    ASSERT_TRUE(WaitUntil(io_, [&] { return clock_.WaiterCount() >= waiting; }));
    testing_support::RunLoopFor(io_, kPublisherQuietLook);
  }

  void Register(const std::string& id) const {
    ASSERT_TRUE(store_->Mutate([&](const AccountRegistry& loaded) {
      AccountRegistry next = loaded;
      next.accounts.push_back(
          VendorAccount{.id = id, .vendor = HarnessId::kCodex, .directory = (root_ / id).string(), .label = id});
      return std::optional<AccountRegistry>(next);
    }));
  }

  void WriteReading(const std::string& id, std::optional<int> blocked_minute, std::vector<int> origin_minutes = {},
                    std::optional<std::string> plan = std::nullopt) const {
    ReadingFile file = ReadingFile::Empty(0);
    file.reading.plan = std::move(plan);
    if (blocked_minute) file.reading.blocked = BlockedMarkerDto{.blocked_at = PublisherTestInstant(*blocked_minute)};
    file.refresh_origins.emplace();
    for (int minute : origin_minutes) file.refresh_origins->push_back(PublisherTestInstant(minute));
    ASSERT_TRUE(store_->Readings().WriteFile(id, file));
  }

  void Rebuild(AccountsPublisher& publisher) { ASSERT_TRUE(testing_support::AwaitInTest(io_, Rebuilt(publisher))); }

  std::vector<size_t> SentSizes() const {
    std::vector<size_t> sizes;
    for (const AccountsSnapshotDto& snapshot : link_.sent) sizes.push_back(snapshot.accounts.size());
    return sizes;
  }

  boost::asio::io_context io_;
  testing_support::ManualClock clock_;
  RecordingAccountsLink link_;
  testing_support::RecordingRefreshRequests refreshes_;
  testing_support::RecordingAccountsChanged announced_;
  DaemonStatusNotifier notifier_;
  std::optional<AccountStore> store_;
  std::unique_ptr<AccountsPublisher> publisher_;
  CancelSource stop_;
  bool polling_done_ = true;
};

// The first snapshot goes to the server at once; the changes within the
// send interval after it go in one trailing send, at the end of that
// interval, of the newest snapshot. The interval is the one the publisher
// was given.
TEST_F(AccountsPublisherTest, ChangesWithinTheSendIntervalGoInOneTrailingSendOfTheNewest) {
  for (const std::chrono::nanoseconds interval : {std::chrono::nanoseconds(AccountsPublisher::kSendInterval),
                                                  std::chrono::nanoseconds(500ms)}) {
    SCOPED_TRACE(interval.count());
    link_.sent.clear();
    fs::remove_all(root_ / "accounts");
    auto publisher = Make(interval);

    Register("first");
    Rebuild(*publisher);
    ASSERT_TRUE(WaitUntil(io_, [&] { return link_.sent.size() == 1u; }));

    for (const char* id : {"second", "third", "fourth"}) {
      clock_.Advance(interval / 4);
      Register(id);
      Rebuild(*publisher);
    }
    // Published to the local subscribers, not yet sent.
    ASSERT_NE(publisher->Current(), nullptr);
    EXPECT_EQ(publisher->Current()->accounts.size(), 4u);
    testing_support::RunLoopFor(io_, kPublisherQuietLook);
    EXPECT_EQ(SentSizes(), std::vector<size_t>{1});

    clock_.Advance(interval / 4);
    EXPECT_TRUE(WaitUntil(io_, [&] { return link_.sent.size() == 2u; }));
    EXPECT_EQ(SentSizes(), (std::vector<size_t>{1, 4}));
    ASSERT_TRUE(testing_support::AwaitInTest(io_, [&]() -> boost::asio::awaitable<bool> {
      co_await publisher->StopAsync();
      co_return true;
    }()));
  }
}

// Only a block that is new since the last snapshot asks for a refresh: not
// the one the first snapshot shows, not the same instant again, not one a
// refresh's own reading brought; a later instant asks again.
TEST_F(AccountsPublisherTest, ANewlyBlockedReadingAsksForOneRefresh) {
  Register("a");
  WriteReading("a", 1);
  StartPolling();
  Poll();
  EXPECT_TRUE(refreshes_.plain.empty());

  struct Step {
    std::optional<int> blocked;
    std::vector<int> origins;
    std::vector<std::string> asked;
  };
  const Step steps[] = {
      {std::nullopt, {}, {}},
      {2, {}, {"a"}},
      {2, {5}, {"a"}},
      {3, {3}, {"a"}},
      {4, {}, {"a", "a"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.blocked ? *step.blocked : -1);
    WriteReading("a", step.blocked, step.origins);
    Poll();
    Poll();
    EXPECT_EQ(refreshes_.plain, step.asked);
  }
  EXPECT_TRUE(refreshes_.soon.empty());
}

// A change to a Codex account's wired files asks for one prompt refresh of
// that account, also when both changed; appearing counts as a change.
TEST_F(AccountsPublisherTest, AWiredFileChangeAsksForOnePromptRefresh) {
  Register("a");
  Register("b");
  fs::create_directories(root_ / "a");
  std::ofstream(root_ / "a" / "config.toml") << "model = \"x\"\n";
  StartPolling();
  Poll();
  EXPECT_TRUE(refreshes_.soon.empty());

  std::ofstream(root_ / "a" / "config.toml") << "model = \"y\"\n";
  Poll();
  Poll();
  EXPECT_EQ(refreshes_.soon, std::vector<std::string>{"a"});

  std::ofstream(root_ / "a" / "config.toml") << "model = \"zz\"\n";
  std::ofstream(root_ / "a" / "hooks.json") << "{}";
  Poll();
  EXPECT_EQ(refreshes_.soon, (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(refreshes_.plain.empty());
}

// A reading file caught while another process rewrites it keeps the
// account's last reading in the snapshot.
TEST_F(AccountsPublisherTest, AnUnreadableReadingFileKeepsTheLastReading) {
  Register("a");
  WriteReading("a", std::nullopt, {}, "pro");
  StartPolling();
  ASSERT_TRUE(publisher_->Current()->accounts.at(0).reading);

  std::ofstream(store_->Readings().Directory() + "/a.json") << "{\"reading\":";
  Poll();
  Poll();
  ASSERT_TRUE(publisher_->Current()->accounts.at(0).reading);
  EXPECT_EQ(publisher_->Current()->accounts.at(0).reading->plan, "pro");

  // A reading that is gone is gone.
  fs::remove(store_->Readings().Directory() + "/a.json");
  Poll();
  EXPECT_FALSE(publisher_->Current()->accounts.at(0).reading);
}

// A registry another process edits is published at the next poll; after
// the one more look that follows a change, polls publish nothing new.
TEST_F(AccountsPublisherTest, ARegistryEditIsPublishedAtTheNextPoll) {
  Register("a");
  StartPolling();
  const uint64_t first = notifier_.Version();
  Register("b");
  Poll();
  EXPECT_EQ(publisher_->Current()->accounts.size(), 2u);
  EXPECT_EQ(notifier_.Version(), first + 1);
  Poll();
  Poll();
  EXPECT_EQ(notifier_.Version(), first + 1);
}

}  // namespace
}  // namespace drav
