// The account probe against the pinned Codex CLI's real `codex app-server`,
// in a scratch home with no sign-in: what the offline CLI answers, and what
// a refresh records of it, for an account nobody signed in to; the answers of
// the stand-in app-server (tests/core/harness/account_probes_test.cc) keep
// to these shapes. Run by scripts/codex-job, which names the CLI in
// DRAV_CODEX_PATH.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/accounts/account_refresh.h"
#include "core/accounts/account_store.h"
#include "core/harness/codex/codex_account_probe.h"
#include "core/harness/codex/codex_hook_trust.h"
#include "core/harness/codex/codex_paths.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CodexAccountProbeJobTest, AnAccountNobodySignedInToIsSignedOutWithItsHooksRead) {
  const char* program = std::getenv("DRAV_CODEX_PATH");
  ASSERT_NE(program, nullptr) << "DRAV_CODEX_PATH names no Codex CLI: run this binary through scripts/codex-job";
  testing_support::TempDir dir;
  const std::string home = dir / "home";
  const std::string work = dir / "accounts/work";
  fs::create_directories(home + "/.codex");
  fs::create_directories(work);
  // The CLI reads its own home; the job's bare environment has none.
  ::setenv("HOME", home.c_str(), 1);
  const std::shared_ptr<const HarnessRegistry> registry =
      testing_support::TestHarnessRegistry(std::make_shared<const BinaryProbe>(std::vector<std::string>{}), home);
  // A hang guard for node and the CLI starting; never a measure of speed.
  const HeadlessRunRoot runs(dir / "state", "job");
  const CodexAccountProbe probe(*registry, runs, home, std::nullopt, SystemClock(), 120s, std::string(program));
  boost::asio::io_context io;
  std::optional<Result<ProbeResult>> probed = testing_support::AwaitInTest(
      io, probe.ProbeAsync(VendorAccount{.directory = work}, CancelToken()), nullptr, 150s);
  ASSERT_TRUE(probed.has_value()) << "the probe did not end";
  ASSERT_TRUE(probed->has_value()) << probed->error().message;
  const ProbeResult& result = **probed;
  EXPECT_EQ(result.sign_in, std::string(ProbeResult::kSignedOut));
  EXPECT_EQ(result.identity, std::nullopt);
  EXPECT_EQ(result.identity_error, std::nullopt);
  EXPECT_EQ(result.limits, std::nullopt);
  EXPECT_EQ(result.limits_error, std::nullopt);
  EXPECT_EQ(result.limits_note, std::string(CodexAccountProbe::kNotSignedIn));
  ASSERT_TRUE(result.hook_trust.has_value());
  EXPECT_EQ(result.hook_trust->trust, "untrusted");
  EXPECT_EQ(result.hook_trust->fingerprint, CodexTrustFingerprint::Of(CodexPaths(home, work)));

  // A refresh of the registered account records that answer.
  const AccountStore store(dir / "accounts", SystemAtomicWriteCalls());
  ASSERT_TRUE(store.Mutate([&](const AccountRegistry& loaded) {
    AccountRegistry next = loaded;
    next.accounts.push_back(
        VendorAccount{.id = "work", .vendor = HarnessId::kCodex, .directory = work, .label = "work"});
    return std::optional<AccountRegistry>(next);
  }));
  std::optional<Result<std::optional<RefreshOutcome>>> refreshed = testing_support::AwaitInTest(
      io, AccountRefresh::RunCoreAsync(store, "work", probe, SystemClock(), std::nullopt, CancelToken()), nullptr,
      150s);
  ASSERT_TRUE(refreshed.has_value()) << "the refresh did not end";
  ASSERT_TRUE(refreshed->has_value()) << refreshed->error().message;
  ASSERT_TRUE(**refreshed);
  EXPECT_EQ((**refreshed)->steps,
            (std::vector<WiringStep>{{"identity", true, "signed out"}, {"limits", true, "not signed in"}}));
  const VendorAccount stored = *store.Load().value().Find("work");
  EXPECT_EQ(stored.sign_in, std::string(ProbeResult::kSignedOut));
  EXPECT_EQ(stored.email, std::nullopt);
  EXPECT_EQ(stored.hook_trust, std::string("untrusted"));
  EXPECT_EQ(stored.hook_trust_fingerprint, result.hook_trust->fingerprint);
}

}  // namespace
}  // namespace drav
