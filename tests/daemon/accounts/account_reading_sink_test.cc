/*
 * Checks how usage-limit notices posted to an account sink end up in the account store's readings.
 * The fixture registers one account in a scratch directory, and each test builds its own sink over
 * that store. Posting only queues a notice; the store is read after the queue has been run to its
 * end on the test's io_context.
 */
#include "daemon/accounts/account_reading_sink.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "core/accounts/reading_merge.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

json::DateTimeOffset SinkTestAt(int minute) {
  return json::DateTimeOffset{json::DateTimeOffset::kUnixEpochTicks + minute * json::DateTimeOffset::kTicksPerMinute,
                              0};
}

// The signal is left at its defaults, so the time a test later finds on the constraint has to come
// from the notice's produced_at.
ReadingObservation SinkTestNotice(int minute) {
  ReadingObservation notice;
  notice.produced_at = SinkTestAt(minute);
  notice.fresh = false;
  notice.limits = {LimitSignal{}};
  return notice;
}

class AccountReadingSinkTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    store_.emplace((root_ / "accounts").string(), SystemAtomicWriteCalls());
    ASSERT_TRUE(store_->Mutate([&](const AccountRegistry& loaded) {
      AccountRegistry next = loaded;
      VendorAccount account{.id = "work", .vendor = HarnessId::kClaude, .directory = (root_ / "c").string(),
                            .label = "work"};
      account.generation = 1;
      // Minute 30 divides the tests' notices: one at minute 20 predates this login, one at minute
      // 40 belongs to it.
      account.generation_started_at = SinkTestAt(30);
      next.accounts.push_back(account);
      return std::optional<AccountRegistry>(next);
    }));
  }

  // Records what was posted.
  void RunPosted(AccountReadingSink& sink) {
    // Disposing comes first so that RunAsync ends once the queued notices are handled; the token
    // passed to it is never cancelled, so nothing else would end the wait.
    sink.Dispose();
    ASSERT_TRUE(testing_support::AwaitInTest(io_, [&]() -> boost::asio::awaitable<bool> {
      co_await sink.RunAsync(CancelToken());
      co_return true;
    }()));
  }

  boost::asio::io_context io_;
  testing_support::ManualClock clock_;
  std::optional<AccountStore> store_;
};

// A screen notice after the current login began blocks the account's
// reading; one from an earlier login, one without an account and one for
// an unregistered account are lost.
TEST_F(AccountReadingSinkTest, NoticesOfTheCurrentLoginBlockTheReading) {
  AccountReadingSink sink(io_.get_executor(), store_, clock_, Logger("sink"));
  sink.Post(std::nullopt, SinkTestNotice(40));
  sink.Post("gone", SinkTestNotice(40));
  sink.Post("work", SinkTestNotice(20));
  sink.Post("work", SinkTestNotice(40));
  RunPosted(sink);
  const auto all = store_->Readings().LoadAll();
  ASSERT_TRUE(all.contains("work"));
  const AccountReadingDto& reading = all.at("work").reading;
  EXPECT_EQ(reading.generation, 1);
  ASSERT_TRUE(reading.blocked);
  EXPECT_EQ(reading.blocked->blocked_at, SinkTestAt(40));
  // Exactly one constraint: the minute 20 notice for the same account added none.
  ASSERT_EQ(reading.blocked->constraints.size(), 1u);
  EXPECT_EQ(reading.blocked->constraints[0].signaled_at, SinkTestAt(40));
}

TEST_F(AccountReadingSinkTest, AFullQueueDropsTheOldest) {
  AccountReadingSink sink(io_.get_executor(), store_, clock_, Logger("sink"));
  // Nothing drains the queue here, so 300 posts with 44 dropped leave 256 waiting.
  for (int i = 0; i < 300; ++i) sink.Post("work", SinkTestNotice(100 + i));
  EXPECT_EQ(sink.Dropped(), 44);
}

}  // namespace
}  // namespace drav
