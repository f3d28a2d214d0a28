/*
 * Runs account refreshes against a store on disk, with a scripted probe in place of the vendor and
 * a clock moved by hand. A test registers an account, sets the probe's answer, runs the refresh
 * and loads the account again, so it checks what was committed as well as what the outcome
 * reports. A refresh first claims a probe number in the store, then probes, then commits, and the
 * revision and sequence numbers expected here follow from that order. The last test checks the
 * identity rules on their own, without store or probe.
 */
#include "core/accounts/account_refresh.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "tests/core/async/await_in_test.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/scripted_account_probe.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::ScriptedAccountProbe;

class AccountRefreshTest : public testing_support::ScratchDirTest {
 protected:
  // The base class goes first because the store's path is built from root_.
  void SetUp() override {
    ScratchDirTest::SetUp();
    store_.emplace((root_ / "accounts").string(), SystemAtomicWriteCalls());
    // A fixed start, 56 * 365 = 20440 days after the epoch, so the freshness window depends on
    // Advance alone and not on the time of the run.
    clock_.SetUtcNow(std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56)));
  }

  // Each call is one store write and so one revision, which the revision checks count. A failed
  // ASSERT leaves only this helper; the calling test goes on.
  void Register(VendorAccount account) const {
    ASSERT_TRUE(store_->Mutate([&](const AccountRegistry& loaded) {
      AccountRegistry next = loaded;
      next.accounts.push_back(account);
      return std::optional<AccountRegistry>(next);
    }));
  }
  // Loads from the store on every call and returns a copy, so a value taken before a Run does not
  // show what that Run changed. The id must be registered, as the result of Find is dereferenced
  // directly.
  VendorAccount Stored(const std::string& id) const { return *store_->Load().value().Find(id); }

  // The result is nested: whether the coroutine finished, whether the refresh returned an error,
  // and whether it ran at all. An empty return can mean a failure, which is also reported here, or
  // a refresh skipped as fresh. Without a window there is no skipping, so two runs in a row both
  // probe.
  std::optional<RefreshOutcome> Run(const std::string& id, std::optional<std::chrono::nanoseconds> window = {}) {
    auto result = testing_support::AwaitInTest(
        io_, AccountRefresh::RunCoreAsync(*store_, id, probe_, clock_, window, CancelToken{}));
    EXPECT_TRUE(result && *result) << (result && !*result ? result->error().message : "no result");
    return result && *result ? **result : std::nullopt;
  }

  std::string Dir(const char* name) const { return (root_ / name).string(); }

  boost::asio::io_context io_;
  testing_support::ManualClock clock_;
  ScriptedAccountProbe probe_;
  std::optional<AccountStore> store_;
};

ProbeResult SignedIn(const char* email, std::optional<std::string> account_id) {
  return ProbeResult{.sign_in = "signed_in",
                     .identity = AccountIdentity{.email = email, .plan = "pro", .vendor_account_id = account_id}};
}

TEST_F(AccountRefreshTest, CommitsTheIdentityAndReportsTheSteps) {
  Register(VendorAccount{.id = "w", .vendor = HarnessId::kCodex, .directory = Dir("work"), .label = "work"});
  probe_.answer = SignedIn("a@example.com", "acct-A");
  // A note gives a limits step that succeeded and carries the note as its text; `limits_error`
  // gives a failed one.
  probe_.answer.limits_note = "no ChatGPT account";
  probe_.answer.hook_trust = HookTrustObservation{"trusted", "f1"};
  std::optional<RefreshOutcome> outcome = Run("w");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->found);
  EXPECT_EQ(outcome->revision, 3);  // registration, claim, answer
  EXPECT_EQ(outcome->steps, (std::vector<WiringStep>{{"identity", true, "signed in as a@example.com"},
                                                      {"limits", true, "no ChatGPT account"}}));
  ASSERT_EQ(probe_.probed.size(), 1u);
  // The probe already sees number 1, so the claim is written before the probe starts.
  EXPECT_EQ(probe_.probed[0].probe_seq, 1);
  const VendorAccount stored = Stored("w");
  EXPECT_EQ(stored.email, "a@example.com");
  EXPECT_EQ(stored.sign_in, "signed_in");
  EXPECT_EQ(stored.committed_probe_seq, 1);
  // The email replaces the label "work" because no user set it.
  EXPECT_EQ(stored.label, "a@example.com");
  EXPECT_EQ(stored.label_set_by_user, false);
  EXPECT_EQ(stored.hook_trust, "trusted");
  EXPECT_EQ(stored.hook_trust_fingerprint, "f1");
  EXPECT_TRUE(stored.refreshed_at.has_value());
  // The first identity is not a change, as there was none recorded to differ from. The later move
  // from acct-A to acct-B raises this to 1.
  EXPECT_EQ(stored.generation, 0);

  // A later login of another account in the same home is a new generation;
  // a user-set label stays.
  ASSERT_TRUE(store_->Mutate([](const AccountRegistry& loaded) {
    AccountRegistry next = loaded;
    next.accounts[0].label = "Mine";
    next.accounts[0].label_set_by_user = true;
    return std::optional<AccountRegistry>(next);
  }));
  probe_.answer = SignedIn("b@example.com", "acct-B");
  ASSERT_TRUE(Run("w"));
  EXPECT_EQ(Stored("w").generation, 1);
  EXPECT_EQ(Stored("w").email, "b@example.com");
  EXPECT_EQ(Stored("w").label, "Mine");
  EXPECT_TRUE(Stored("w").generation_started_at.has_value());
}

TEST_F(AccountRefreshTest, AProbeOvertakenByANewerOneOnlyMovesItsTime) {
  Register(VendorAccount{.id = "w", .vendor = HarnessId::kClaude, .directory = Dir("work"), .label = "work"});
  probe_.answer = SignedIn("old@example.com", std::nullopt);
  // Another process claims and commits a newer probe while this one runs.
  probe_.during = [&] {
    ASSERT_TRUE(store_->Mutate([](const AccountRegistry& loaded) {
      AccountRegistry next = loaded;
      next.accounts[0].probe_seq = 2;
      next.accounts[0].committed_probe_seq = 2;
      next.accounts[0].email = "new@example.com";
      return std::optional<AccountRegistry>(next);
    }));
  };
  std::optional<RefreshOutcome> outcome = Run("w");
  ASSERT_TRUE(outcome);
  // Being overtaken counts as success. This run claimed 1 but finds 2 committed, so its identity
  // is dropped and no limits step is reported; only refreshed_at still moves.
  EXPECT_EQ(outcome->steps, (std::vector<WiringStep>{{"identity", true, "superseded by a newer refresh"}}));
  EXPECT_EQ(Stored("w").email, "new@example.com");
  EXPECT_EQ(Stored("w").committed_probe_seq, 2);
  EXPECT_TRUE(Stored("w").refreshed_at.has_value());
}

TEST_F(AccountRefreshTest, ErrorsAreRecordedAndAFreshAccountIsSkipped) {
  Register(VendorAccount{.id = "w", .vendor = HarnessId::kCodex, .directory = Dir("work"), .label = "work",
                         .email = "a@example.com", .sign_in = "signed_in", .refresh_error = "old"});
  probe_.answer = ProbeResult{.identity_error = "codex app-server did not answer within 10s",
                              .limits_error = "codex app-server did not answer within 10s"};
  std::optional<RefreshOutcome> outcome = Run("w");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->steps[0], (WiringStep{"identity", false, "codex app-server did not answer within 10s"}));
  EXPECT_FALSE(outcome->steps[1].succeeded);
  // The new error replaces "old", while the identity of the last good probe stays.
  EXPECT_EQ(Stored("w").refresh_error, "codex app-server did not answer within 10s");
  EXPECT_EQ(Stored("w").email, "a@example.com");  // kept
  EXPECT_EQ(Stored("w").sign_in, "signed_in");

  // Within the window nothing is claimed; after it, the next probe runs.
  clock_.Advance(3min);
  // Called directly because Run returns the same empty value for a skip and for a failure, and
  // here it must be a skip. Three minutes is inside the window of ten, and the failed refresh
  // above opened that window just as a good one would.
  auto fresh = testing_support::AwaitInTest(
      io_, AccountRefresh::RunCoreAsync(*store_, "w", probe_, clock_, std::chrono::minutes(10), CancelToken{}));
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_FALSE(fresh->value().has_value());
  EXPECT_EQ(Stored("w").probe_seq, 1);
  // 3 + 8 = 11 minutes since the last refresh, just past the window of ten.
  clock_.Advance(8min);
  EXPECT_TRUE(Run("w", std::chrono::minutes(10)));
  EXPECT_EQ(Stored("w").probe_seq, 2);

  // A missing account is no error.
  std::optional<RefreshOutcome> gone = Run("nobody");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->found);
  EXPECT_TRUE(gone->steps.empty());
}

TEST(AccountIdentityRulesTest, DiffersByVendorAccountIdThenEmailOrOrganisation) {
  struct Case {
    const char* name;
    HarnessId vendor;
    AccountIdentity recorded;
    AccountIdentity probed;
    bool differs;
  };
  // Vendor account ids decide when both sides have one, so a changed email under id "1" is the
  // same account. With an id on one side only, Codex falls back to the email: "a" against "b"
  // differs. A Claude organisation counts only when both sides name one, so a probe that leaves it
  // out is no change of account.
  const std::vector<Case> cases = {
      {"nothing recorded", HarnessId::kCodex, {.org_id = "o"}, {.email = "b"}, false},
      {"codex same id, other email", HarnessId::kCodex, {.email = "a", .vendor_account_id = "1"},
       {.email = "b", .vendor_account_id = "1"}, false},
      {"codex other id", HarnessId::kCodex, {.email = "a", .vendor_account_id = "1"},
       {.email = "a", .vendor_account_id = "2"}, true},
      {"codex no id, other email", HarnessId::kCodex, {.email = "a"}, {.email = "b", .vendor_account_id = "2"}, true},
      {"claude same email, other org", HarnessId::kClaude, {.email = "a", .org_id = "o1"},
       {.email = "a", .org_id = "o2"}, true},
      {"claude org on one side", HarnessId::kClaude, {.email = "a", .org_id = "o1"}, {.email = "a"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AccountIdentityRules::Differs(c.vendor, c.recorded, c.probed), c.differs) << c.name;
  }
  // The last argument says whether the identity differs. If not, a field missing from the probe
  // keeps its recorded value; if so, nothing carries over, or "Org" would end up attached to the
  // new account "b".
  EXPECT_EQ(AccountIdentityRules::Commit({.email = "a", .org_name = "Org"}, {.email = "a"}, false).org_name, "Org");
  EXPECT_EQ(AccountIdentityRules::Commit({.email = "a", .org_name = "Org"}, {.email = "b"}, true).org_name,
            std::nullopt);
}

}  // namespace
}  // namespace drav
