#include "daemon/eval/eval_context_cache.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/async/spawn.h"
#include "core/http/curl_transport.h"
#include "eval/evidence_citation_client.h"
#include "eval/evidence_read_client.h"
#include "eval/evidence_run_context.h"
#include "eval/evidence_scope_client.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::chrono::system_clock::time_point kCacheStart{std::chrono::hours(500'000)};

class EvalContextCacheTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_TRUE(server_.Start());
    clock_.SetUtcNow(kCacheStart);
    fs::create_directories(root_ / "runs");
    fs::permissions(root_ / "runs", fs::perms::owner_all);
  }
  void At(std::chrono::nanoseconds since_start) {
    clock_.SetUtcNow(kCacheStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(since_start));
  }
  EvalContextCache::Legacy Legacy(std::string run_id) const {
    return std::make_shared<const EvalService::EvalContext>(
        EvalService::EvalContext{.eval_run_id = std::move(run_id), .harnesses = *harnesses_});
  }
  // An evidence setup over the test server, holding no scope.
  EvalContextCache::Evidence Evidence() {
    return std::make_shared<EvidenceRunSetup>(
        EvidenceRunContext::Create("run-1", (root_ / "runs").string()).value(),
        std::make_unique<EvidenceScopeClient>(http_, server_.base_url(), "s1", clock_, false),
        std::make_unique<EvidenceReadClient>(http_, server_.base_url(), "s1"),
        std::make_unique<EvidenceCitationClient>(http_, server_.base_url(), "s1", clock_),
        EvalEvidenceAdvertisementDto{});
  }
  // Runs the loop (the give-backs the cache started) until `done`.
  bool RunUntil(const std::function<bool()>& done) { return testing_support::WaitUntil(io_, done); }
  void Settle() { testing_support::RunLoopFor(io_, std::chrono::milliseconds(20)); }

  std::shared_ptr<const HarnessRegistry> harnesses_ = testing_support::TestHarnessRegistry();
  boost::asio::io_context io_;
  test_server::TestHubServer server_;
  testing_support::ManualClock clock_;
  HttpClient http_{"evidence", std::make_shared<CurlTransport>(io_, TransportOptions{})};
  EvalContextCache cache_{io_.get_executor(), clock_, Logger("eval cache")};
};

// An idle entry lives exactly 30 minutes after its last use; every lookup
// renews it, and a lookup past the limit retires it. An evidence entry is
// renewed by Get (which gives none); a legacy one is not by LeaseEvidence.
TEST_F(EvalContextCacheTest, AnEntryExpiresThirtyMinutesAfterItsLastUse) {
  const EvalContextCache::Legacy legacy = Legacy("r1");
  cache_.Put("r1", legacy);
  At(30min);
  EXPECT_EQ(cache_.Get("r1"), legacy) << "exactly 30 minutes idle is live";
  At(59min);
  EXPECT_FALSE(cache_.LeaseEvidence("r1").has_value());
  At(60min + 1ns);
  EXPECT_EQ(cache_.Get("r1"), nullptr) << "the lease attempt did not renew it";

  const EvalContextCache::Evidence evidence = Evidence();
  const std::string directory = evidence->Context().RunDirectory();
  cache_.Put("r2", evidence);
  At(90min);
  EXPECT_EQ(cache_.Get("r2"), nullptr);
  At(120min);
  EXPECT_TRUE(cache_.LeaseEvidence("r2").has_value()) << "Get renewed it";
  At(151min);
  cache_.Sweep();
  EXPECT_FALSE(cache_.LeaseEvidence("r2").has_value());
  EXPECT_TRUE(RunUntil([&] { return !fs::exists(directory); })) << "the expired setup's directory is given back";
}

// A lease keeps its entry past the idle limit and its setup after a
// replacement: the replaced entry's lease is cancelled at once, its setup
// given back when the lease ends, and the older run's removal by identity
// leaves the new prepare in place.
TEST_F(EvalContextCacheTest, ALeaseKeepsItsSetupUntilItEndsAndIsCancelledByAReplacement) {
  const EvalContextCache::Evidence first = Evidence();
  const std::string first_directory = first->Context().RunDirectory();
  cache_.Put("r1", first);
  std::optional<EvalContextCache::EvidenceRunLease> lease = cache_.LeaseEvidence("r1");
  ASSERT_TRUE(lease.has_value());
  At(60min);
  cache_.Sweep();
  EXPECT_FALSE(lease->Cancelled().IsCancelled()) << "a leased entry never expires";
  EXPECT_EQ(&lease->Setup(), first.get());

  const EvalContextCache::Evidence second = Evidence();
  cache_.Put("r1", second);
  EXPECT_TRUE(lease->Cancelled().IsCancelled());
  Settle();
  EXPECT_TRUE(fs::exists(first_directory)) << "still leased";
  lease->Dispose();
  lease->Dispose();
  EXPECT_TRUE(RunUntil([&] { return !fs::exists(first_directory); }));

  cache_.Remove("r1", first);
  std::optional<EvalContextCache::EvidenceRunLease> again = cache_.LeaseEvidence("r1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(&again->Setup(), second.get());
  again.reset();
  // The same context stored again is kept, not replaced.
  cache_.Put("r1", second);
  EXPECT_TRUE(cache_.LeaseEvidence("r1").has_value());
  EXPECT_TRUE(fs::exists(second->Context().RunDirectory()));
}

// Disposal gives back every entry without a lease at once and a leased one
// when its lease ends; the sweep stops waiting.
TEST_F(EvalContextCacheTest, DisposalGivesEverySetupBackOnceItsLeaseEnded) {
  const EvalContextCache::Evidence idle = Evidence();
  const EvalContextCache::Evidence leased = Evidence();
  cache_.Put("idle", idle);
  cache_.Put("leased", leased);
  cache_.Put("legacy", Legacy("legacy"));
  std::optional<EvalContextCache::EvidenceRunLease> lease = cache_.LeaseEvidence("leased");
  ASSERT_TRUE(lease.has_value());

  cache_.Dispose();
  EXPECT_TRUE(RunUntil([&] { return !fs::exists(idle->Context().RunDirectory()); }));
  EXPECT_TRUE(fs::exists(leased->Context().RunDirectory()));
  EXPECT_TRUE(lease->Cancelled().IsCancelled());
  EXPECT_EQ(cache_.Get("legacy"), nullptr);

  lease.reset();
  EXPECT_TRUE(RunUntil([&] { return !fs::exists(leased->Context().RunDirectory()); }));
  EXPECT_EQ(clock_.WaiterCount(), 0u) << "the sweep no longer waits";
}

// The stop's wait ends once every setup was given back, a leased one when
// its lease ends; a lease that outlasts the wait's limit on the clock ends
// it all the same, and its setup still goes when the lease ends.
TEST_F(EvalContextCacheTest, TheStopWaitsForEveryGiveBackUpToItsLimit) {
  const EvalContextCache::Evidence leased = Evidence();
  cache_.Put("leased", leased);
  cache_.Put("legacy", Legacy("legacy"));
  std::optional<EvalContextCache::EvidenceRunLease> lease = cache_.LeaseEvidence("leased");
  ASSERT_TRUE(lease.has_value());
  bool stopped = false;
  auto stop = [&](EvalContextCache& cache) -> boost::asio::awaitable<void> {
    co_await cache.DisposeAsync();
    stopped = true;
  };
  Spawn(io_.get_executor(), "stop", stop(cache_));
  Settle();
  EXPECT_FALSE(stopped) << "a leased setup is still out";
  lease.reset();
  EXPECT_TRUE(RunUntil([&] { return stopped; }));
  EXPECT_FALSE(fs::exists(leased->Context().RunDirectory()));

  EvalContextCache other(io_.get_executor(), clock_, Logger("eval cache"));
  const EvalContextCache::Evidence kept = Evidence();
  other.Put("kept", kept);
  std::optional<EvalContextCache::EvidenceRunLease> long_lease = other.LeaseEvidence("kept");
  ASSERT_TRUE(long_lease.has_value());
  stopped = false;
  Spawn(io_.get_executor(), "stop", stop(other));
  Settle();
  clock_.Advance(EvalContextCache::kStopGiveBackWait - 1ms);
  Settle();
  EXPECT_FALSE(stopped);
  clock_.Advance(1ms);
  EXPECT_TRUE(RunUntil([&] { return stopped; }));
  EXPECT_TRUE(fs::exists(kept->Context().RunDirectory()));
  long_lease.reset();
  EXPECT_TRUE(RunUntil([&] { return !fs::exists(kept->Context().RunDirectory()); }));
}

}  // namespace
}  // namespace drav
