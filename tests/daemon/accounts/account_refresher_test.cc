#include "daemon/accounts/account_refresher.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/async/spawn.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/scripted_account_probes.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::RunLoopFor;
using testing_support::WaitUntil;

// Long enough for the loop to run what is ready when nothing should happen.
constexpr std::chrono::milliseconds kRefresherQuietLook{100};

class AccountRefresherTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    store_.emplace((root_ / "accounts").string(), SystemAtomicWriteCalls());
    clock_.SetUtcNow(std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56)));
    probes_.probe.answer = ProbeResult{.sign_in = "signed_out"};
  }

  void TearDown() override {
    if (refresher_) {
      stop_.Cancel();
      bool stopped = false;
      Spawn(io_.get_executor(), "refresher stop",
            [](AccountRefresher& refresher, bool& done) -> boost::asio::awaitable<void> {
              co_await refresher.StopAsync();
              done = true;
            }(*refresher_, stopped));
      EXPECT_TRUE(WaitUntil(io_, [&] { return stopped && worker_done_; }));
    }
    ScratchDirTest::TearDown();
  }

  void Register(const std::string& id) const {
    ASSERT_TRUE(store_->Mutate([&](const AccountRegistry& loaded) {
      AccountRegistry next = loaded;
      next.accounts.push_back(
          VendorAccount{.id = id, .vendor = HarnessId::kCodex, .directory = (root_ / id).string(), .label = id});
      return std::optional<AccountRegistry>(next);
    }));
  }

  // Starts the worker and waits until the start-up refreshes of `accounts`
  // ran and `timers` waits are armed (the periodic check's among them).
  void Start(size_t accounts, size_t timers = 1) {
    refresher_.emplace(io_.get_executor(), store_, probes_, clock_,
                       LoggerFactory::Instance().CreateLogger("drav.Accounts.AccountRefresher"));
    Spawn(io_.get_executor(), "refresher worker",
          [](AccountRefresher& refresher, CancelToken stop, bool& done) -> boost::asio::awaitable<void> {
            co_await refresher.RunAsync(stop);
            done = true;
          }(*refresher_, stop_.Token(), worker_done_));
    ASSERT_TRUE(WaitUntil(io_, [&] { return clock_.WaiterCount() == timers; }));
    WaitForRefreshes(accounts);
  }

  // Until `count` refreshes in all have probed and committed their answers
  // and the worker has noted their end.
  void WaitForRefreshes(size_t count) {
    ASSERT_TRUE(WaitUntil(io_, [&] {
      if (Probed().size() != count) return false;
      const std::optional<AccountRegistry> registry = store_->TryLoad();
      if (!registry) return false;
      int64_t committed = 0;
      for (const VendorAccount& account : registry->accounts) committed += account.committed_probe_seq;
      return committed == static_cast<int64_t>(count);
    })) << Probed().size();
    RunLoopFor(io_, kRefresherQuietLook);
  }

  std::vector<std::string> Probed() const {
    std::vector<std::string> ids;
    for (const VendorAccount& account : probes_.probe.probed) ids.push_back(account.id);
    return ids;
  }

  // Moves the clock once the refresher has armed `timers` waits, then lets
  // the loop run what became due.
  void Advance(std::chrono::nanoseconds by, size_t timers) {
    ASSERT_TRUE(WaitUntil(io_, [&] { return clock_.WaiterCount() == timers; })) << clock_.WaiterCount();
    clock_.Advance(by);
    RunLoopFor(io_, kRefresherQuietLook);
  }

  boost::asio::io_context io_;
  testing_support::ManualClock clock_;
  testing_support::ScriptedAccountProbes probes_;
  std::optional<AccountStore> store_;
  std::optional<AccountRefresher> refresher_;
  CancelSource stop_;
  bool worker_done_ = false;
};

TEST_F(AccountRefresherTest, StartUpRefreshesEveryAccountInRegistryOrder) {
  Register("c");
  Register("a");
  Register("b");
  Start(3);
  EXPECT_EQ(Probed(), (std::vector<std::string>{"c", "a", "b"}));
}

// A plain request within the spacing waits for it (a second one adds
// nothing); a soon request goes at once and replaces that wait, but only
// once per spacing: the next falls back to the plain rule.
TEST_F(AccountRefresherTest, PlainRequestsAreSpacedAndSoonOnesGoAtOnceOncePerSpacing) {
  Register("a");
  Start(1);

  Advance(4min, 1);
  refresher_->Request("a");
  refresher_->Request("a");
  Advance(6min - 1ns, 2);
  EXPECT_EQ(Probed().size(), 1u);
  Advance(1ns, 2);
  WaitForRefreshes(2);

  // Refreshed at 10 min. A plain request at 14 min is deferred to 20 min; a
  // soon request replaces it and runs now.
  Advance(4min, 1);
  refresher_->Request("a");
  refresher_->RequestSoon("a");
  WaitForRefreshes(3);

  // 19 min: a second soon request five minutes after the first is spaced
  // like a plain one, to 24 min; the replaced deferral (20 min) never runs.
  Advance(5min, 1);
  refresher_->RequestSoon("a");
  Advance(5min - 1ns, 2);
  EXPECT_EQ(Probed().size(), 3u);
  Advance(1ns, 2);
  EXPECT_TRUE(WaitUntil(io_, [&] { return Probed().size() == 4u; }));
}

// A request for the account being refreshed is served one spacing after
// that refresh ended.
TEST_F(AccountRefresherTest, ARequestDuringARefreshIsServedOneSpacingAfterIt) {
  Register("a");
  probes_.probe.during = [this] { refresher_->Request("a"); };
  Start(1, 2);
  probes_.probe.during = nullptr;
  Advance(AccountRefresher::kMinimumSpacing - 1ns, 2);
  EXPECT_EQ(Probed().size(), 1u);
  Advance(1ns, 2);
  EXPECT_TRUE(WaitUntil(io_, [&] { return Probed().size() == 2u; }));
}

// The periodic check refreshes an account only once its last probe is a
// freshness window old: an account another process added is probed at the
// next check, the one probed at start-up only at the check 10 min later.
TEST_F(AccountRefresherTest, PeriodicChecksRefreshOnlyAccountsWhoseProbeIsOld) {
  Register("a");
  Start(1);
  Register("added");
  Advance(AccountRefresher::kCheckPeriod, 1);
  ASSERT_TRUE(WaitUntil(io_, [&] { return Probed().size() == 2u; }));
  EXPECT_EQ(Probed().back(), "added");
  for (int tick = 2; tick < 5; ++tick) Advance(AccountRefresher::kCheckPeriod, 1);
  EXPECT_EQ(Probed().size(), 2u);
  Advance(AccountRefresher::kCheckPeriod, 1);
  ASSERT_TRUE(WaitUntil(io_, [&] { return Probed().size() == 3u; }));
  EXPECT_EQ(Probed().back(), "a");
}

// A check that found the account fresh does not count as a refresh: a
// request at 9 min is spaced from the start-up refresh (to 10 min), not from
// the check at 8 min.
TEST_F(AccountRefresherTest, AChecksFreshVerdictDoesNotSpaceLaterRequests) {
  Register("a");
  Start(1);
  for (int tick = 0; tick < 4; ++tick) Advance(AccountRefresher::kCheckPeriod, 1);
  ASSERT_EQ(Probed().size(), 1u);
  Advance(1min, 1);
  refresher_->Request("a");
  Advance(1min, 2);
  EXPECT_TRUE(WaitUntil(io_, [&] { return Probed().size() == 2u; }));
}

TEST_F(AccountRefresherTest, WithoutAStoreNothingRunsAndRequestsAreIgnored) {
  AccountRefresher refresher(io_.get_executor(), std::nullopt, probes_, clock_,
                             LoggerFactory::Instance().CreateLogger("drav.Accounts.AccountRefresher"));
  refresher.Request("a");
  refresher.RequestSoon("a");
  bool ended = false;
  Spawn(io_.get_executor(), "refresher without a store",
        [](AccountRefresher& worker, bool& done) -> boost::asio::awaitable<void> {
          co_await worker.RunAsync(CancelToken{});
          co_await worker.StopAsync();
          done = true;
        }(refresher, ended));
  EXPECT_TRUE(WaitUntil(io_, [&] { return ended; }));
  EXPECT_TRUE(Probed().empty());
  EXPECT_EQ(clock_.WaiterCount(), 0u);
}

}  // namespace
}  // namespace drav
