/*
 * Decides with doubles whether Muse may be launched, then runs the bubblewrap probe against shell
 * scripts and, where the host permits it, the real program. The fixture holds a configuration over
 * a temporary state directory, and its helpers write an affirmed version there and ask for the
 * reviewer's refusal. An empty answer means admitted, and a refusal is compared by its text. The
 * configuration and the affirmation are shared by the steps of a test, so the order of those steps
 * matters.
 */
#include "daemon/vendors/muse/muse_launch_admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/config/binary_probe.h"
#include "core/process/process_runner.h"
#include "daemon/config/daemon_config.h"
#include "daemon/config/reviewer_consent.h"
#include "daemon/worktrees/worktree_info.h"
#include "tests/support/acp_launch_doubles.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/muse_doubles.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/test_dependencies.h"

namespace drav {
namespace {

class MuseLaunchAdmissionTest : public ::testing::Test {
 protected:
  MuseLaunchAdmissionTest() {
    config_.paths.store = DaemonStore(dir_ / "daemons");
    config_.hub.name = "d";
  }

  // Writes under the state directory of "d", the hub name set in the constructor. Under another
  // name the admission would not find the affirmation. The assertion returns from this helper
  // alone, so the calling test still runs on after a failure.
  void Affirm(const std::string& version) {
    ASSERT_TRUE(ReviewerVersionStore::For(config_.paths.store->StateDirectory("d"), "muse").Affirm(version));
  }

  // Builds a new admission for each call, so a change to config_ or to the affirmed version shows
  // in the next answer. With resolves false the double has no directory to offer; otherwise the
  // program is /opt/bin/muse.
  std::optional<std::string> Refusal(std::optional<std::string> version, bool sandbox, bool* unknown = nullptr,
                                     bool resolves = true) {
    const testing_support::FixedAcpPrograms programs(resolves ? std::optional<std::string>("/opt/bin/") : std::nullopt,
                                                     std::move(version));
    const testing_support::FixedMuseSandboxProbe probe(sandbox);
    return MuseLaunchAdmission(config_, programs, probe).ReviewerRefusal(unknown);
  }

  testing_support::TempDir dir_;
  DaemonConfig config_;
};

TEST_F(MuseLaunchAdmissionTest, AReviewerIsAdmittedByItsGateThenTheSandbox) {
  bool unknown = false;
  EXPECT_EQ(Refusal(std::nullopt, true, &unknown, false),
            "muse_reviewer_binary_missing: 'muse' does not resolve to an executable. Install muse, or set "
            "DRAV_MUSE_PATH to its location.");
  EXPECT_EQ(Refusal(std::nullopt, true, &unknown),
            "muse_reviewer_version_unresolved: the version of '/opt/bin/muse' could not be determined. Check that "
            "`muse --version` succeeds, and set DRAV_MUSE_PATH if it lives elsewhere. A build that cannot be "
            "identified is refused rather than assumed compatible.");
  // The flag reports a version that could not be determined. The next call passes the same flag
  // with a known version and must set it back to false.
  EXPECT_TRUE(unknown);
  EXPECT_TRUE(Refusal("1.4.6", true, &unknown)->starts_with("muse_reviewer_below_verified_floor: muse 1.4.6 is"));
  EXPECT_FALSE(unknown);
  // 1.4.7 clears the floor that 1.4.6 missed, but that alone admits nothing: the same version
  // passes once it is affirmed.
  EXPECT_TRUE(Refusal("1.4.7", true)->starts_with("muse_reviewer_version_no_minimum: "));
  Affirm("1.4.7");
  EXPECT_EQ(Refusal("1.4.7", true), std::nullopt);
  // Same affirmed version, with just the sandbox answer changed, so the sandbox is what refuses.
  EXPECT_EQ(Refusal("1.4.7", false),
            "muse_reviewer_sandbox_unavailable: bubblewrap cannot create namespaces on this host (bwrap --ro-bind / / "
            "--unshare-all true failed); run the daemon where user namespaces are permitted.");
  // The switch outranks the rest: the version is still affirmed and the sandbox available, yet the
  // reviewer is refused.
  config_.reviewers.muse_reviewer_gate = false;
  EXPECT_TRUE(Refusal("1.4.7", true)->starts_with("muse_reviewer_disabled: this daemon has explicitly disabled"));
}

TEST_F(MuseLaunchAdmissionTest, LaunchesOutsideAnOwnedWorktreeOrSnapshotAreRefused) {
  Affirm("1.5.0");
  const testing_support::FixedAcpPrograms programs("/opt/bin/", "1.5.0");
  const testing_support::FixedMuseSandboxProbe probe(true);
  const MuseLaunchAdmission admission(config_, programs, probe);
  auto snapshot = std::make_shared<WorktreeInfo>();
  snapshot->snapshot_root = "/snapshots/1";
  struct Case {
    const char* name;
    RuntimeStartContext context;
    std::optional<std::string> refusal;
  };
  // Starts from an owned worktree, which is admitted, so a case states just what it changes.
  const auto with = [&](auto change) {
    RuntimeStartContext context;
    context.work = WorkLocation::kOwnedWorktree;
    change(context);
    return context;
  };
  const Case cases[] = {
      {"owned", with([](RuntimeStartContext&) {}), std::nullopt},
      {"pr review", with([](RuntimeStartContext& c) { c.is_review = true; }),
       "muse_pr_review_unsupported: this runtime hosts interactive agents and review-flow reviewers only. A PR "
       "review needs the `drav mcp review` tool surface, which only the PTY launchers build."},
      {"in place", with([](RuntimeStartContext& c) { c.work = WorkLocation::kInPlace; }),
       "muse_requires_owned_worktree: Muse's sandbox does not confine reads, so this runtime runs only in a "
       "daemon-owned worktree or snapshot."},
      {"interactive snapshot", with([&](RuntimeStartContext& c) {
         c.work = WorkLocation::kBorrowedCwd;
         c.is_borrowed_snapshot = true;
         c.worktree = snapshot;
       }),
       "borrowed_snapshot_containment_mismatch"},
      {"reviewer snapshot", with([&](RuntimeStartContext& c) {
         // Same snapshot as the case before; is_review_flow alone turns the refusal into an
         // admission.
         c.work = WorkLocation::kBorrowedCwd;
         c.is_borrowed_snapshot = true;
         c.is_review_flow = true;
         c.worktree = snapshot;
       }),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> checked = admission.Check(c.context);
    // Stops the test on a mismatch, so error() below is read only when there is an error.
    ASSERT_EQ(checked.has_error(), c.refusal.has_value());
    if (c.refusal) EXPECT_EQ(checked.error().message, *c.refusal);
  }
}

TEST(BubblewrapSandboxProbeTest, TheAnswerIsTheRealProbesExitOnceAndNoWhenAbsent) {
  testing_support::TempDir dir;
  const auto probe_in = [&](const std::string& name) {
    return std::make_shared<const BinaryProbe>(std::vector<std::string>{dir / name});
  };
  std::filesystem::create_directories(dir / "ok");
  std::filesystem::create_directories(dir / "refused");
  std::filesystem::create_directories(dir / "none");
  // The script appends its arguments to a file on each run. Two calls to Available must leave a
  // single line there, which shows that the first answer is kept.
  testing_support::WriteVendorFile(dir / "ok/bwrap", "#!/bin/sh\necho \"$@\" >> '" + dir / "calls" + "'\nexit 0\n",
                                   true);
  testing_support::WriteVendorFile(dir / "refused/bwrap", "#!/bin/sh\nexit 1\n", true);
  const BubblewrapSandboxProbe ok(probe_in("ok"));
  EXPECT_TRUE(ok.Available());
  EXPECT_TRUE(ok.Available());
  EXPECT_EQ(testing_support::ReadText(dir / "calls"), "--ro-bind / / --unshare-all true\n");
  EXPECT_FALSE(BubblewrapSandboxProbe(probe_in("refused")).Available());
  // The directory exists but holds no bwrap, and a missing program counts as no.
  EXPECT_FALSE(BubblewrapSandboxProbe(probe_in("none")).Available());
}

// The real bubblewrap: where it can start a program in fresh namespaces at
// all, the probe says yes (an empty root, with no `true` to run, said no on
// every host).
TEST(BubblewrapSandboxProbeTest, TheRealBubblewrapIsYesWhereItCanRunAProgramInNamespaces) {
  DRAV_NEEDS(std::filesystem::exists("/usr/bin/bwrap") ? "" : "bubblewrap is not installed");
  RunOptions options;
  options.timeout = std::chrono::seconds(5);
  // Asks the host directly first, with a shell in fresh namespaces. A failed start, a timeout or a
  // nonzero exit skips the test, so the probe's yes is demanded just where bubblewrap is known to
  // work.
  const ProcessRunResult run =
      ProcessRunner().Run("/usr/bin/bwrap", {"--ro-bind", "/", "/", "--unshare-all", "/bin/sh", "-c", "exit 0"},
                          SystemClock(), std::move(options));
  if (!run || run->timed_out || run->exit_code != 0) GTEST_SKIP() << "this host permits no user namespaces";
  const BubblewrapSandboxProbe probe(std::make_shared<const BinaryProbe>(std::vector<std::string>{"/usr/bin"}));
  EXPECT_TRUE(probe.Available());
}

}  // namespace
}  // namespace drav
