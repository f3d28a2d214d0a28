/*
 * Drives VendorModelCatalogs against scripted factories, covering its batch probes, its map
 * merging and comparison, and its fingerprints of catalog files. Probe tests start a coroutine on
 * an io_context, settle the loop, then open a gate or advance the manual clock and settle again
 * before they read the outcome. The clock, the recording listener and the loop belong to the
 * fixture, so whatever a late probe reports lands in vectors that the test can check after the
 * batch has returned. The remaining tests need no loop: they call the functions directly with
 * small maps, or with files written under a scratch directory.
 */
#include "daemon/headless/vendor_model_catalogs.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/contracts/accounts_snapshot.h"
#include "tests/daemon/headless/catalog_probe_fakes.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using testing_support::ManualClock;
using testing_support::Models;
using testing_support::ProbeScript;
using testing_support::ScriptedCatalogFactory;
using testing_support::Settle;

// A coroutine started on the test's io_context whose outcome the test reads
// after settling the loop.
template <typename T>
struct Started {
  // Stays empty when the coroutine threw, so check failure before dereferencing it.
  std::optional<T> value;
  std::exception_ptr failure;
  // Set after the other two fields, for success and failure alike. False means the coroutine is
  // still suspended or has not run yet.
  bool finished = false;
};

// Only queues the coroutine: nothing happens until the io_context is run. The completion handler
// shares ownership of the result, so either the test or the loop may go away first. T must be
// default constructible, because co_spawn passes a T to the handler even when the coroutine threw.
template <typename T>
std::shared_ptr<Started<T>> Start(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto started = std::make_shared<Started<T>>();
  boost::asio::co_spawn(io, std::move(task), [started](std::exception_ptr failure, T value) {
    started->failure = failure;
    // After a throw the value argument is merely a default-constructed T. Storing it would make a
    // failed batch look like one that found an empty map.
    if (!failure) started->value.emplace(std::move(value));
    started->finished = true;
  });
  return started;
}

// Members are initialized in declaration order and destroyed in reverse, and the fixture depends
// on both: the two references need listener_ to exist first, and parked coroutines may still use
// the clock and listener while io_ is torn down.
class VendorModelCatalogsProbeTest : public ::testing::Test {
 protected:
  // A ceiling of 30 s on the controlled delay that records its callbacks.
  struct RecordingListener final : IProbeOverrunListener {
    void Overran(const std::string& key) override { overran.push_back(key); }
    void AnsweredLate(const std::string& key) override { answered_late.push_back(key); }
    std::vector<std::string> overran;
    std::vector<std::string> answered_late;
  };

  // Each ceiling made here uses the same clock and listener, so overruns from several batches in
  // one test collect in the same vectors.
  ProbeCeiling Ceiling() {
    return ProbeCeiling{.limit = std::chrono::seconds(30), .clock = clock_, .listener = listener_};
  }

  ManualClock clock_;
  Shared<RecordingListener> listener_ = MakeShared<RecordingListener>();
  // Aliases into the listener object, valid as long as listener_ is not pointed at another one.
  std::vector<std::string>& overran_ = listener_->overran;
  std::vector<std::string>& answered_late_ = listener_->answered_late;
  // Last, so that coroutines still parked are destroyed first.
  boost::asio::io_context io_;
};

TEST_F(VendorModelCatalogsProbeTest, ProbesSupportedVendorsConcurrentlyAndKeepsOnlyCatalogs) {
  CancelSource claude_gate;
  CancelSource pi_gate;
  // Copies of a CancelSource share their state: cancelling claude_gate in the test releases the
  // probe that waits on the copy inside the script.
  auto claude = std::make_shared<ScriptedCatalogFactory>("claude", ProbeScript{Models({"opus"}), false, claude_gate});
  auto pi = std::make_shared<ScriptedCatalogFactory>("pi", ProbeScript{Models({"p1", "p2"}), false, pi_gate});
  auto kiro = std::make_shared<ScriptedCatalogFactory>("kiro", ProbeScript{std::nullopt, false, std::nullopt});
  // This script would throw if it were run, so asking the unsupported vendor would also fail the
  // whole batch.
  auto cursor = std::make_shared<ScriptedCatalogFactory>("cursor", ProbeScript{Models({"c"}), true, std::nullopt});

  auto probe =
      Start(io_, VendorModelCatalogs::ProbeAsync({claude, pi, kiro, cursor}, {"claude", "kiro", "pi"}, CancelToken{}));
  Settle(io_);
  // Both slow probes are under way at once; the unsupported vendor is never asked.
  EXPECT_EQ(claude->started, 1);
  EXPECT_EQ(pi->started, 1);
  EXPECT_EQ(cursor->started, 0);
  EXPECT_FALSE(probe->finished);

  // Opens the gate of the second factory first. One answer must not end the batch while claude is
  // still waiting.
  pi_gate.Cancel();
  Settle(io_);
  EXPECT_FALSE(probe->finished);
  claude_gate.Cancel();
  Settle(io_);
  ASSERT_TRUE(probe->finished);
  ASSERT_FALSE(probe->failure);
  // kiro was asked and had no catalog, so it is absent from the map, not present with an empty
  // list.
  EXPECT_EQ(*probe->value, (ModelCatalogMap{{"claude", Models({"opus"})}, {"pi", Models({"p1", "p2"})}}));
}

TEST_F(VendorModelCatalogsProbeTest, OverrunProbeIsLeftOutThenReportedWhenItAnswers) {
  CancelSource slow_gate;
  auto fast = std::make_shared<ScriptedCatalogFactory>("claude", ProbeScript{Models({"opus"}), false, std::nullopt});
  auto slow = std::make_shared<ScriptedCatalogFactory>("pi", ProbeScript{Models({"p1"}), false, slow_gate});
  // Weak, so that the test itself does not keep the factory alive. Together with the move below,
  // this leaves the probe as its only owner.
  std::weak_ptr<ScriptedCatalogFactory> slow_alive = slow;

  std::shared_ptr<Started<ModelCatalogMap>> probe;
  {
    // The caller lets go of everything once the batch ended; the late probe
    // keeps what it needs.
    RuntimeFactoryList factories{fast, std::move(slow)};
    probe =
        Start(io_, VendorModelCatalogs::ProbeAsync(std::move(factories), {"claude", "pi"}, CancelToken{}, Ceiling()));
  }
  Settle(io_);
  EXPECT_FALSE(probe->finished);
  EXPECT_TRUE(overran_.empty());
  // The limit is 30 s from the start of the probe, not a moment less.
  clock_.Advance(std::chrono::seconds(30) - std::chrono::milliseconds(1));
  Settle(io_);
  EXPECT_FALSE(probe->finished);
  clock_.Advance(std::chrono::milliseconds(1));

  clock_.Advance(std::chrono::seconds(30));
  Settle(io_);
  ASSERT_TRUE(probe->finished);
  ASSERT_FALSE(probe->failure);
  // The answer that came in time survives the overrun of its neighbour, and the batch ends without
  // an exception.
  EXPECT_EQ(*probe->value, (ModelCatalogMap{{"claude", Models({"opus"})}}));
  EXPECT_EQ(overran_, std::vector<std::string>{"pi"});
  EXPECT_TRUE(answered_late_.empty());
  // The parked probe still holds its factory although the batch and the caller's list are gone.
  EXPECT_FALSE(slow_alive.expired());

  // Lets the late probe finish. It reports to the listener and then drops the last reference to
  // its factory.
  slow_gate.Cancel();
  Settle(io_);
  EXPECT_EQ(answered_late_, std::vector<std::string>{"pi"});
  EXPECT_TRUE(slow_alive.expired());
}

TEST_F(VendorModelCatalogsProbeTest, ProbeStillRunningWhenTheLoopEndsIsReleasedWithIt) {
  std::weak_ptr<ScriptedCatalogFactory> alive;
  {
    boost::asio::io_context io;
    // Nobody keeps a handle to this gate, so the probe can end only by being destroyed.
    auto slow = std::make_shared<ScriptedCatalogFactory>("pi", ProbeScript{Models({"p1"}), false, CancelSource()});
    alive = slow;
    auto probe = Start(io, VendorModelCatalogs::ProbeAsync({std::move(slow)}, {"pi"}, CancelToken{}, Ceiling()));
    Settle(io);
    clock_.Advance(std::chrono::seconds(30));
    Settle(io);
    ASSERT_TRUE(probe->finished);
    EXPECT_FALSE(alive.expired());
  }
  // Destroying the io_context destroyed the suspended coroutine, and with it the last reference to
  // the factory.
  EXPECT_TRUE(alive.expired());
  // The coroutine was destroyed, not resumed, so it had no chance to report an answer.
  EXPECT_TRUE(answered_late_.empty());
}

TEST_F(VendorModelCatalogsProbeTest, LateFailureOrLateNothingIsNotAnAnswer) {
  CancelSource gate;
  // Both scripts wait on one gate, so a single Cancel below releases the late throw and the late
  // empty result together.
  auto failing = std::make_shared<ScriptedCatalogFactory>("pi", ProbeScript{Models({"p1"}), true, gate});
  auto empty = std::make_shared<ScriptedCatalogFactory>("kiro", ProbeScript{std::nullopt, false, gate});

  auto probe = Start(io_, VendorModelCatalogs::ProbeAsync({failing, empty}, {"kiro", "pi"}, CancelToken{}, Ceiling()));
  Settle(io_);
  clock_.Advance(std::chrono::seconds(30));
  Settle(io_);
  ASSERT_TRUE(probe->finished);
  // The throw is still behind the gate at this point. A probe past its limit counts as left out,
  // not as failed.
  ASSERT_FALSE(probe->failure);
  EXPECT_TRUE(probe->value->empty());
  // Sorted first because the order in which two probes overrun at the same instant is not part of
  // what is tested.
  std::sort(overran_.begin(), overran_.end());
  EXPECT_EQ(overran_, (std::vector<std::string>{"kiro", "pi"}));

  gate.Cancel();
  Settle(io_);
  // The listener hears of a late probe only if it brings a catalog. The late exception must not
  // escape through the loop either, or Settle would throw here.
  EXPECT_TRUE(answered_late_.empty());
}

TEST_F(VendorModelCatalogsProbeTest, FailureWithinTheLimitFailsTheBatch) {
  // The same failure must behave alike on the bounded and unbounded paths. The clock is not
  // advanced, so the limit plays no part.
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "with a ceiling" : "without a ceiling");
    auto good = std::make_shared<ScriptedCatalogFactory>("claude", ProbeScript{Models({"opus"}), false, std::nullopt});
    auto bad = std::make_shared<ScriptedCatalogFactory>("pi", ProbeScript{std::nullopt, true, std::nullopt});
    auto probe = Start(io_, VendorModelCatalogs::ProbeAsync({good, bad}, {"claude", "pi"}, CancelToken{},
                                                            bounded ? std::optional(Ceiling()) : std::nullopt));
    Settle(io_);
    ASSERT_TRUE(probe->finished);
    ASSERT_TRUE(probe->failure);
    // The original exception type reaches the caller, and the good catalog from claude is not
    // delivered.
    EXPECT_THROW(std::rethrow_exception(probe->failure), std::runtime_error);
  }
  EXPECT_TRUE(overran_.empty());
}

TEST_F(VendorModelCatalogsProbeTest, ProbesEachAccountDirectoryUnderItsAccountKey) {
  CancelSource slow_gate;
  auto codex = std::make_shared<ScriptedCatalogFactory>("codex", ProbeScript{});
  // Scripts are chosen by account directory here: one answers at once, two waits on the gate,
  // three has no catalog.
  codex->account_scripts["/acct/one"] = ProbeScript{Models({"gpt-5"}), false, std::nullopt};
  codex->account_scripts["/acct/two"] = ProbeScript{Models({"gpt-5", "o3"}), false, slow_gate};
  codex->account_scripts["/acct/three"] = ProbeScript{std::nullopt, false, std::nullopt};

  auto probe = Start(
      io_, VendorModelCatalogs::ProbeByAccountAsync(
               codex, {{"a1", "/acct/one"}, {"a2", "/acct/two"}, {"a3", "/acct/three"}}, CancelToken{}, Ceiling()));
  Settle(io_);
  clock_.Advance(std::chrono::seconds(30));
  Settle(io_);
  ASSERT_TRUE(probe->finished);
  ASSERT_FALSE(probe->failure);
  // a2 overran and a3 had nothing, which leaves a1. Results are keyed by the bare account id,
  // whereas the listener gets the longer form, such as codex account a2.
  EXPECT_EQ(*probe->value, (ModelCatalogMap{{"a1", Models({"gpt-5"})}}));
  // Pins that each directory is probed once, in the order the accounts were given.
  EXPECT_EQ(codex->probed_directories, (std::vector<std::string>{"/acct/one", "/acct/two", "/acct/three"}));
  EXPECT_EQ(overran_, std::vector<std::string>{"codex account a2"});

  slow_gate.Cancel();
  Settle(io_);
  EXPECT_EQ(answered_late_, std::vector<std::string>{"codex account a2"});
}

TEST(VendorModelCatalogsTest, MergeWritesTheSecondMapOverTheFirst) {
  const ModelCatalogMap first{{"claude", Models({"opus"})}, {"pi", Models({"old"})}};
  const ModelCatalogMap second{{"pi", Models({"new"})}, {"kiro", Models({"k"})}};
  // pi is in both maps and ends as new alone: a vendor's list is replaced as a whole, not joined
  // with the old one.
  EXPECT_EQ(VendorModelCatalogs::Merge(first, second),
            (ModelCatalogMap{{"claude", Models({"opus"})}, {"kiro", Models({"k"})}, {"pi", Models({"new"})}}));
  EXPECT_EQ(VendorModelCatalogs::Merge(std::nullopt, second), second);
  EXPECT_EQ(VendorModelCatalogs::Merge(first, {}), first);
}

TEST(VendorModelCatalogsTest, MergeByAccountKeepsOnlyLiveAccountsAndFreshWins) {
  const ModelCatalogMap current{{"a1", Models({"old"})}, {"gone", Models({"x"})}};
  const ModelCatalogMap fresh{{"a1", Models({"new"})}, {"a2", Models({"y"})}, {"gone-too", Models({"z"})}};
  // a1 takes the fresh list and a2 is added. gone and gone-too are dropped because neither id is
  // in the live list, even though gone-too has just been probed.
  EXPECT_EQ(VendorModelCatalogs::MergeByAccount(current, fresh, {"a1", "a2"}),
            (ModelCatalogMap{{"a1", Models({"new"})}, {"a2", Models({"y"})}}));
  // An account no longer registered loses its entry even without a fresh one.
  EXPECT_EQ(VendorModelCatalogs::MergeByAccount(current, {}, {"a1"}), (ModelCatalogMap{{"a1", Models({"old"})}}));
  // An existing map that loses all its entries stays an empty map, while the next line shows that
  // no map at all stays nullopt if nothing live was found.
  EXPECT_EQ(VendorModelCatalogs::MergeByAccount(current, {}, {}), ModelCatalogMap{});
  EXPECT_EQ(VendorModelCatalogs::MergeByAccount(std::nullopt, fresh, {}), std::nullopt);
  EXPECT_EQ(VendorModelCatalogs::MergeByAccount(std::nullopt, fresh, {"a2"}), (ModelCatalogMap{{"a2", Models({"y"})}}));
}

TEST(VendorModelCatalogsTest, EqualComparesKeysAndModelsNotInsertionOrder) {
  ModelCatalogMap a;
  a.emplace("pi", Models({"p1"}));
  a.emplace("claude", Models({"opus", "sonnet"}));
  ModelCatalogMap b;
  b.emplace("claude", Models({"opus", "sonnet"}));
  b.emplace("pi", Models({"p1"}));
  EXPECT_TRUE(VendorModelCatalogs::Equal(a, b));
  EXPECT_TRUE(VendorModelCatalogs::Equal(std::nullopt, std::nullopt));
  // Having no map differs from having an empty one, in either argument position.
  EXPECT_FALSE(VendorModelCatalogs::Equal(a, std::nullopt));
  EXPECT_FALSE(VendorModelCatalogs::Equal(std::nullopt, ModelCatalogMap{}));

  ModelCatalogMap added = b;
  added["pi"].push_back(VendorModelOption{"p2", "p2 label"});
  EXPECT_FALSE(VendorModelCatalogs::Equal(a, added));
  ModelCatalogMap relabelled = b;
  // A changed label alone makes the maps unequal, although the model's value is the same.
  relabelled["pi"][0].label = "other";
  EXPECT_FALSE(VendorModelCatalogs::Equal(a, relabelled));
  ModelCatalogMap renamed = b;
  // Keeps the entry count and the model list but moves them to another key, so comparing sizes or
  // models alone would miss the change.
  renamed.erase("pi");
  renamed.emplace("kiro", Models({"p1"}));
  EXPECT_FALSE(VendorModelCatalogs::Equal(a, renamed));
}

TEST(VendorModelCatalogsTest, AccountFactoryAccountsAndKeys) {
  auto claude = std::make_shared<ScriptedCatalogFactory>("claude", ProbeScript{});
  auto codex = std::make_shared<ScriptedCatalogFactory>("codex", ProbeScript{});
  auto second_codex = std::make_shared<ScriptedCatalogFactory>("codex", ProbeScript{});
  // Compares pointers: with two codex factories, the first in the list is chosen. The next two
  // lines show that codex must be both supported and present, otherwise the result is null.
  EXPECT_EQ(VendorModelCatalogs::AccountFactory({claude, codex, second_codex}, {"claude", "codex"}), codex);
  EXPECT_EQ(VendorModelCatalogs::AccountFactory({claude, codex}, {"claude"}), nullptr);
  EXPECT_EQ(VendorModelCatalogs::AccountFactory({claude}, {"claude", "codex"}), nullptr);

  auto snapshot = std::make_shared<AccountsSnapshotDto>();
  snapshot->accounts.push_back(AccountViewDto{.id = "c2", .vendor = "codex", .directory = "/h/.codex-2"});
  snapshot->accounts.push_back(AccountViewDto{.id = "cl", .vendor = "claude", .directory = "/h/.claude"});
  snapshot->accounts.push_back(AccountViewDto{.id = "c1", .vendor = "codex", .directory = "/h/.codex"});
  // Keeps the snapshot's order, c2 before c1, and leaves out the claude account.
  EXPECT_EQ(VendorModelCatalogs::AccountsIn(snapshot),
            (std::vector<CatalogAccount>{{"c2", "/h/.codex-2"}, {"c1", "/h/.codex"}}));
  EXPECT_TRUE(VendorModelCatalogs::AccountsIn(nullptr).empty());
  EXPECT_EQ(VendorModelCatalogs::AccountKey("c1"), "codex account c1");
}

class VendorModelCatalogFingerprintTest : public testing_support::ScratchDirTest {
 protected:
  // Returns the full path as a string. The temporary stream closes at the end of its statement, so
  // the content is on disk before a caller takes a fingerprint.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (root_ / name).string();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
    return path;
  }
};

TEST_F(VendorModelCatalogFingerprintTest, FingerprintsEverySupportedVendorAndEachAccount) {
  const std::string models = Write("pi/models.json", R"({"models":["p1"]})");
  const std::string account_cache = Write("acct/models_cache.json", R"({"models":["gpt-5"]})");
  auto pi = std::make_shared<ScriptedCatalogFactory>("pi", ProbeScript{});
  // The second path is deliberately not created. It must still yield an entry, with exists false,
  // so that the file appearing later shows up as a change.
  pi->catalog_paths = {models, (root_ / "pi/missing.json").string()};
  auto codex = std::make_shared<ScriptedCatalogFactory>("codex", ProbeScript{});

  const CatalogFingerprintMap fingerprints = VendorModelCatalogs::FingerprintCatalogPaths(
      {pi, codex}, {"codex", "kiro", "pi"}, codex, std::vector<CatalogAccount>{{"a1", (root_ / "acct").string()}});
  // Three supported vendors plus one account make four entries. codex lists no paths and kiro has
  // no factory, yet both get an empty entry.
  ASSERT_EQ(fingerprints.size(), 4u);
  EXPECT_TRUE(fingerprints.at("codex").empty());
  EXPECT_TRUE(fingerprints.at("kiro").empty());
  ASSERT_EQ(fingerprints.at("pi").size(), 2u);
  EXPECT_EQ(fingerprints.at("pi")[0], CatalogPathStat::Of(models));
  EXPECT_TRUE(fingerprints.at("pi")[0].digest.has_value());
  EXPECT_FALSE(fingerprints.at("pi")[1].exists);
  // The account's entry covers models_cache.json inside the account directory, under the same key
  // that AccountKey builds.
  EXPECT_EQ(fingerprints.at("codex account a1"), std::vector<CatalogPathStat>{CatalogPathStat::Of(account_cache)});

  // Without accounts, or without a Codex factory, no account entries.
  const auto without_accounts =
      VendorModelCatalogs::FingerprintCatalogPaths({pi, codex}, {"codex", "pi"}, codex, std::nullopt);
  EXPECT_EQ(without_accounts.size(), 2u);
  const auto without_factory = VendorModelCatalogs::FingerprintCatalogPaths(
      {pi}, {"pi"}, nullptr, std::vector<CatalogAccount>{{"a1", (root_ / "acct").string()}});
  EXPECT_EQ(without_factory.size(), 1u);
}

TEST_F(VendorModelCatalogFingerprintTest, WithAccountBaselinesReplacesEveryAccountEntry) {
  const std::string cache = Write("new/models_cache.json", "{}");
  auto codex = std::make_shared<ScriptedCatalogFactory>("codex", ProbeScript{});
  // Made-up values for a path the test does not create: they come through unchanged only if vendor
  // entries are copied, not read from disk again.
  const CatalogPathStat kept{"/p/models.json", true, 3, 7, "AB"};
  const CatalogFingerprintMap baselines{
      {"codex", {kept}}, {"codex account old", {CatalogPathStat{"/old", false, 0, 0, std::nullopt}}}, {"pi", {}}};
  const CatalogFingerprintMap result =
      VendorModelCatalogs::WithAccountBaselines(baselines, *codex, {{"new", (root_ / "new").string()}});
  // The old account's entry is gone, the new one is read from its directory, and the plain codex
  // and pi entries stay, although codex shares its first word with the account keys.
  EXPECT_EQ(result, (CatalogFingerprintMap{
                        {"codex", {kept}}, {"codex account new", {CatalogPathStat::Of(cache)}}, {"pi", {}}}));
  // Missing baselines count as empty, so the result is an empty map rather than nullopt.
  EXPECT_EQ(VendorModelCatalogs::WithAccountBaselines(std::nullopt, *codex, {}), CatalogFingerprintMap{});
}

}  // namespace
}  // namespace drav
