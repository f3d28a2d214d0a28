#include "daemon/accounts/accounts_publisher.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/async/await_in_test.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

class AccountsPublisherTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    store_.emplace((root_ / "accounts").string());
  }

  std::unique_ptr<AccountsPublisher> Make(std::chrono::nanoseconds send_interval) {
    return std::make_unique<AccountsPublisher>(
        AccountsPublisher::Options{.store = store_, .home = root_.string(), .send_interval = send_interval}, link_,
        notifier_, clock_, LoggerFactory::Instance().CreateLogger("drav.Accounts.AccountsPublisher"));
  }

  void Register(const std::string& id) const {
    ASSERT_TRUE(store_->Mutate([&](const AccountRegistry& loaded) {
      AccountRegistry next = loaded;
      next.accounts.push_back(
          VendorAccount{.id = id, .vendor = HarnessId::kCodex, .directory = (root_ / id).string(), .label = id});
      return std::optional<AccountRegistry>(next);
    }));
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
  DaemonStatusNotifier notifier_;
  std::optional<AccountStore> store_;
};

// The first snapshot goes to the server at once; a change within the send
// interval waits, and once the interval has passed the newest goes, not
// each one in between. The interval is the one the publisher was given.
TEST_F(AccountsPublisherTest, SendsToTheServerAreTheSendIntervalApart) {
  for (const std::chrono::nanoseconds interval : {std::chrono::nanoseconds(AccountsPublisher::kSendInterval),
                                                  std::chrono::nanoseconds(500ms)}) {
    SCOPED_TRACE(interval.count());
    link_.sent.clear();
    fs::remove_all(root_ / "accounts");
    auto publisher = Make(interval);

    Register("first");
    Rebuild(*publisher);
    EXPECT_EQ(SentSizes(), std::vector<size_t>{1});

    clock_.Advance(interval / 2);
    Register("second");
    Rebuild(*publisher);
    clock_.Advance(interval / 2 - 1ns);
    Register("third");
    Rebuild(*publisher);
    // Published to the local subscribers, not yet sent.
    ASSERT_NE(publisher->Current(), nullptr);
    EXPECT_EQ(publisher->Current()->accounts.size(), 3u);
    EXPECT_EQ(SentSizes(), std::vector<size_t>{1});

    clock_.Advance(1ns);
    Register("fourth");
    Rebuild(*publisher);
    EXPECT_EQ(SentSizes(), (std::vector<size_t>{1, 4}));
  }
}

}  // namespace
}  // namespace drav
