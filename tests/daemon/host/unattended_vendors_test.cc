/*
 * Checks how hosted-agent vendors are classified, probed, advertised, fingerprinted and logged.
 * Fake factories with settable answers go through the classifier, whose statuses decide which
 * vendors are advertised, and small shell scripts stand in for the vendor programs whose versions
 * and file identities are read. Time limits run on a manual clock: the call under test blocks on a
 * second thread, the test waits until something is waiting on the clock, and only then moves it.
 * Probes can outlive the call that started them, so the state they touch is shared or is released
 * at the end of the test.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/config/daemon_config.h"
#include "daemon/host/unattended_vendors.h"
#include "daemon/host/vendor_probe_batch.h"
#include "daemon/lifecycle/daemon_log_messages.h"
#include "daemon/vendors/claude/claude_launcher.h"
#include "daemon/vendors/codex/codex_reviewer_model_resolver.h"
#include "tests/daemon/vendors/probing/fake_program.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::WriteFakeProgram;
using Status = UnattendedVendorStatus;

// Holds whoever waits on it until it is opened; opens when it goes away, so
// a probe left waiting by a failed test still ends.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { Open(); }

  // Setting a promise twice throws std::future_error, so opened_ turns later calls into no-ops.
  // That matters because a test may open the gate itself and the destructor then calls this again.
  // The flag is a plain bool, so Open belongs to one thread.
  void Open() {
    if (opened_) return;
    opened_ = true;
    promise_.set_value();
  }
  // Hands out a copy of the shared future. The copy keeps the shared state alive, so a probe that
  // is still waiting when the gate is destroyed holds something valid and is woken by the
  // destructor.
  std::shared_future<void> Waiter() const { return waiter_; }

 private:
  std::promise<void> promise_;
  // Members are initialised in declaration order, so promise_ has to stay above this line for
  // get_future() to run on a constructed promise.
  std::shared_future<void> waiter_ = promise_.get_future().share();
  bool opened_ = false;
};

// Most overrides just return a public field. A test sets the fields before it hands the factory
// over; nothing guards them, and describing can run on a probe's thread, so changing one during a
// running batch would be a data race.
class FakeFactory final : public IHostedAgentRuntimeFactory {
 public:
  explicit FakeFactory(std::string vendor) : vendor(std::move(vendor)) {}

  std::string vendor;
  bool available = true;
  std::string cli_path;
  bool supports_unattended = true;
  std::optional<UnattendedSupport> support;  // none: the interface's own answer
  std::shared_future<void> hold;             // when valid, describing waits for it
  bool describe_throws = false;
  bool pr_review = false;
  bool borrowed_review = false;
  std::optional<std::string> containment;
  std::shared_ptr<const IReviewerModelResolver> resolver;

  std::string Vendor() const override { return vendor; }
  bool IsAvailable() const override { return available; }
  std::string CliPath() const override { return cli_path; }
  bool SupportsUnattended() const override { return supports_unattended; }
  bool SupportsRestartResume() const override { return false; }
  // The tests only ask a factory about itself, so starting answers with an error. The co_return
  // makes this a coroutine, and the error arrives when the result is awaited.
  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(RuntimeStartContext, CancelToken) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "not startable");
  }
  UnattendedSupport DescribeUnattendedSupport() const override {
    // A default-constructed shared_future has no state and must not be waited on, hence the
    // valid() check. The wait comes before the throw, so a fake with both set would hang first and
    // fail after the gate opens.
    if (hold.valid()) hold.wait();
    if (describe_throws) throw std::runtime_error("describe failed");
    // The qualified call goes straight to the interface's own implementation. Without the
    // qualifier it would dispatch back to this override and recurse without end.
    return support ? *support : IHostedAgentRuntimeFactory::DescribeUnattendedSupport();
  }
  bool SupportsPrReview() const override { return pr_review; }
  bool SupportsBorrowedReviewFlow() const override { return borrowed_review; }
  std::optional<std::string> BorrowedReviewContainment() const override { return containment; }
  std::shared_ptr<const IReviewerModelResolver> ReviewerModelResolver() const override { return resolver; }
};

std::shared_ptr<FakeFactory> Fake(std::string vendor) { return std::make_shared<FakeFactory>(std::move(vendor)); }

// The three flags are positional and easily swapped: Resolution("0.50.0", true, true, false) means
// the switch is on, the app-server is active, and it is not on by default.
CodexTransportResolution Resolution(std::optional<std::string> version, bool switch_on, bool active, bool by_default) {
  CodexTransportResolution resolution;
  resolution.cli_version = std::move(version);
  resolution.switch_on = switch_on;
  resolution.active = active;
  resolution.by_default = by_default;
  return resolution;
}

// Among the vendors listed with both transports, only codex changes its policy with app_server.
// Ids must match exactly: "Claude", "open-code" and the empty id have no policy.
TEST(LauncherPolicyVersionTest, FollowsTheTable) {
  struct Case {
    std::string vendor;
    bool app_server;
    std::optional<std::string> policy;
  };
  const Case cases[] = {
      {"claude", false, "claude-unattended-v1"},
      {"claude", true, "claude-unattended-v1"},
      {"codex", false, "codex-unattended-v1"},
      {"codex", true, "codex-appserver-unattended-v2"},
      {"cursor", false, "cursor-unattended-v4"},
      {"copilot", false, "copilot-unattended-v1"},
      {"gemini", false, "gemini-unattended-v1"},
      {"kiro", false, "kiro-unattended-v1"},
      {"pi", false, "pi-unattended-v1"},
      {"opencode", false, "opencode-unattended-v1"},
      {"antigravity", true, "antigravity-unattended-v1"},
      {"mistral-vibe", false, std::nullopt},
      {"mistral-vibe", true, std::nullopt},
      {"grok", false, "grok-unattended-v1"},
      {"muse", false, "muse-unattended-v1"},
      {"Claude", false, std::nullopt},
      {"open-code", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LauncherPolicyVersion(c.vendor, c.app_server), c.policy) << c.vendor << " " << c.app_server;
  }
}

TEST(ClassifyUnattendedVendorsTest, ClassifiesTheAvailableVendorsInOrdinalOrder) {
  auto cursor = Fake("cursor");
  auto codex = Fake("codex");
  auto claude = Fake("claude");
  auto missing = Fake("copilot");
  missing->available = false;
  // The fake claims unattended support, but no policy exists for this id, so the classifier has to
  // withhold it and give that as the reason.
  auto vibe = Fake("mistral-vibe");
  auto gemini = Fake("gemini");
  gemini->support = UnattendedSupport{false, "the reviewer gate is off", false};
  auto kiro = Fake("kiro");
  // With no support set, the refusal comes from the interface's default description. The expected
  // status carries no reason, unlike gemini's, whose text is passed through.
  kiro->supports_unattended = false;
  auto upper = Fake("Muse");  // upper case sorts before every lower-case id

  // The input is unsorted on purpose. Eight factories go in and seven statuses come out, because
  // the unavailable copilot is dropped instead of being listed as unsupported.
  const auto statuses = ClassifyUnattendedVendors({cursor, codex, missing, vibe, claude, gemini, kiro, upper});

  // Each row holds the vendor, whether it is supported, the reason it is withheld, and whether its
  // probe failed.
  const std::vector<Status> expected = {
      {"Muse", false, "no launcher policy is defined for Muse", false},
      {"claude", true, std::nullopt, false},
      {"codex", true, std::nullopt, false},
      {"cursor", true, std::nullopt, false},
      {"gemini", false, "the reviewer gate is off", false},
      {"kiro", false, std::nullopt, false},
      {"mistral-vibe", false, "no launcher policy is defined for mistral-vibe", false},
  };
  ASSERT_EQ(statuses.size(), expected.size());
  // Comparing row by row names the vendor that differs. The size assertion above has to come
  // first, since a shorter result would be indexed past its end.
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(statuses[i], expected[i]) << statuses[i].vendor;
  }
  EXPECT_EQ(AdvertisedUnattendedVendors(statuses), (std::vector<std::string>{"claude", "codex", "cursor"}));
}

TEST(ClassifyUnattendedVendorsTest, ADescribeThatHangsOrThrowsCountsAsAFailedProbe) {
  // The clock never moves: the batch ends because every probe answered.
  testing_support::ManualClock clock;
  auto broken = Fake("gemini");
  broken->describe_throws = true;
  auto claude = Fake("claude");
  // This runs on the test's own thread, which works only because a throwing probe counts as
  // answered. If the batch waited for the limit instead, nobody would be left to move the clock.
  const auto statuses = ClassifyUnattendedVendors({broken, claude}, 200ms, clock);
  // A describe that throws gives no reason but sets the last flag, so it can be told apart from a
  // vendor that declined. The working claude probe is unaffected by the failure beside it.
  const std::vector<Status> expected = {
      {"claude", true, std::nullopt, false},
      {"gemini", false, std::nullopt, true},
  };
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(AdvertisedUnattendedVendors(statuses), std::vector<std::string>{"claude"});

  // A describe still held when the limit passes.
  Gate gate;
  auto slow = Fake("kiro");
  slow->hold = gate.Waiter();
  // The call blocks until the clock passes its limit, so it needs its own thread while this one
  // moves the clock.
  auto classified = std::async(std::launch::async, [&] { return ClassifyUnattendedVendors({slow}, 200ms, clock); });
  // Moving the clock before the batch waits on it could place the limit 200ms after the new time,
  // and no second advance follows.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return clock.WaiterCount() == 1; }));
  clock.Advance(200ms);
  EXPECT_EQ(classified.get(), (std::vector<Status>{{"kiro", false, std::nullopt, true}}));
}

TEST(ProbeVendorsConcurrentlyTest, RunsEveryVendorOnceAndAtTheSameTime) {
  // The clock never moves, so no limit cuts the meeting short.
  testing_support::ManualClock clock;
  // An empty vendor list gives an empty map without waiting for the clock, even though a limit of
  // 1s was passed.
  const auto none = ProbeVendorsConcurrently<int>({}, [](const std::string&) { return 1; }, 0, 1s, clock);
  EXPECT_TRUE(none.empty());

  // Each probe answers only once all three have started; probes run one
  // after the other would never see that and run into the wait below.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;
    std::atomic<int> calls{0};
  };
  auto meeting = std::make_shared<Meeting>();
  // "pi" is listed twice but must be probed once, so four names lead to three probes. The 20s
  // limit is on the manual clock and cannot pass.
  const auto answers = ProbeVendorsConcurrently<std::string>(
      {"pi", "grok", "pi", "muse"},
      [meeting](const std::string& vendor) {
        meeting->calls++;
        std::unique_lock lock(meeting->mutex);
        meeting->count++;
        meeting->arrived.notify_all();
        // This wait uses real time. Run one by one, the first probe would sit here for 10s with a
        // count of 1 and return "pi alone". Run together, the third arrival finds the count at 3
        // and wakes the others. The predicate is checked before sleeping, so an early notification
        // is not lost.
        const bool all = meeting->arrived.wait_for(lock, 10s, [&] { return meeting->count >= 3; });
        return all ? vendor + " met" : vendor + " alone";
      },
      "fallback", 20s, clock);

  const std::map<std::string, std::string> expected = {{"grok", "grok met"}, {"muse", "muse met"}, {"pi", "pi met"}};
  EXPECT_EQ(answers, expected);
  // A second run for the repeated "pi" would make this 4. The map alone could not show it, since
  // both answers would land under one key.
  EXPECT_EQ(meeting->calls.load(), 3);
}

TEST(ProbeVendorsConcurrentlyTest, LateAndFailedProbesGetTheFallback) {
  using Answers = std::map<std::string, std::optional<std::string>>;
  testing_support::ManualClock clock;
  Gate gate;
  const std::shared_future<void> waiter = gate.Waiter();
  auto ended = std::make_shared<std::atomic<int>>(0);
  // The captures are copies because the kiro probe keeps running after its batch has returned.
  const std::function<std::optional<std::string>(const std::string&)> probe =
      [waiter, ended](const std::string& vendor) -> std::optional<std::string> {
    if (vendor == "kiro") waiter.wait();
    // Counted before the throw, so a failing probe is included: gemini and claude bring the count
    // to 2.
    ++*ended;
    if (vendor == "gemini") throw std::runtime_error("probe failed");
    return vendor + " 1.0.0";
  };

  // Every probe answers while the clock stands still: the batch ends then.
  EXPECT_EQ(
      ProbeVendorsConcurrently<std::optional<std::string>>({"gemini", "claude"}, probe, std::nullopt, 150ms, clock),
      (Answers{{"claude", "claude 1.0.0"}, {"gemini", std::nullopt}}));

  // A probe still running at the limit: its vendor gets the fallback, and
  // the probe runs on.
  auto late = std::async(std::launch::async, [&] {
    return ProbeVendorsConcurrently<std::optional<std::string>>({"kiro"}, probe, std::nullopt, 150ms, clock);
  });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return clock.WaiterCount() == 1; }));
  // The two steps pin the limit exactly: at 149ms the batch is still waiting, and at 149 + 1 =
  // 150ms it ends.
  clock.Advance(149ms);
  // A zero wait only polls. With std::launch::async the status cannot be "deferred", so timeout
  // means the call is still running.
  EXPECT_EQ(late.wait_for(0s), std::future_status::timeout);
  clock.Advance(1ms);
  EXPECT_EQ(late.get(), (Answers{{"kiro", std::nullopt}}));
  // Still 2 from the first batch, which shows that kiro's empty answer is the fallback and not
  // something its probe returned.
  EXPECT_EQ(ended->load(), 2);
  // The late probe now ends and stores its answer where nobody reads it.
  gate.Open();
  // The probe finishes on its own thread, so the count is polled. Reaching 3 shows that passing
  // the limit abandoned the probe without stopping it.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return ended->load() == 3; }));
}

// Each left-out vendor fails one condition: gemini is available but does not review, and kiro
// reviews but is not available. "Zed" comes first because upper-case letters sort before
// lower-case ones.
TEST(AdvertisedPrReviewVendorsTest, AvailableReviewersInOrdinalOrder) {
  auto codex = Fake("codex");
  codex->pr_review = true;
  auto claude = Fake("claude");
  claude->pr_review = true;
  auto gemini = Fake("gemini");
  auto kiro = Fake("kiro");
  kiro->pr_review = true;
  kiro->available = false;
  auto upper = Fake("Zed");
  upper->pr_review = true;

  EXPECT_EQ(AdvertisedPrReviewVendors({codex, gemini, kiro, claude, upper}),
            (std::vector<std::string>{"Zed", "claude", "codex"}));
  EXPECT_TRUE(AdvertisedPrReviewVendors({}).empty());
}

// A missing cursor factory is not the same as an unavailable one: the empty list and the list with
// only an unavailable claude both give no warning.
TEST(ShouldWarnCursorUnavailableTest, OnlyForAnUnavailableCursorFactory) {
  auto cursor = Fake("cursor");
  auto claude = Fake("claude");
  claude->available = false;
  EXPECT_FALSE(ShouldWarnCursorUnavailable({}));
  EXPECT_FALSE(ShouldWarnCursorUnavailable({claude}));
  EXPECT_FALSE(ShouldWarnCursorUnavailable({claude, cursor}));
  cursor->available = false;
  EXPECT_TRUE(ShouldWarnCursorUnavailable({claude, cursor}));
}

class UnattendedCapabilitiesTest : public testing_support::ScratchDirTest {
 protected:
  // A program answering "--version" with `output`.
  std::string VersionProgram(const std::string& name, const std::string& output) {
    // The single quotes keep the shell from parsing the output, as in "2.1.0 (Claude Code)", where
    // bare parentheses would be a syntax error. For the same reason the output must not contain a
    // single quote itself.
    return WriteFakeProgram(root_ / name, "echo '" + output + "'");
  }

  DaemonConfig config_;
};

TEST_F(UnattendedCapabilitiesTest, BuildsOneRecordPerVendorWithAPolicy) {
  auto claude = Fake("claude");
  // The record must hold just 2.1.0. Here text follows the number, while codex's output has it in
  // front, so the version has to be found in either position.
  claude->cli_path = VersionProgram("claude", "2.1.0 (Claude Code)");
  claude->borrowed_review = true;
  claude->containment = "native-tool-clamp";
  claude->resolver = ClaudeReviewerModelResolver::Shared();
  auto codex = Fake("codex");
  codex->cli_path = VersionProgram("codex", "codex-cli 0.47.0");
  codex->resolver = std::make_shared<CodexReviewerModelResolver>();
  auto gemini = Fake("gemini");
  gemini->cli_path = VersionProgram("gemini", "0.9.1");
  gemini->containment = "independent-snapshot";  // not asked: no borrowed reviews
  auto vibe = Fake("mistral-vibe");
  vibe->cli_path = VersionProgram("vibe", "vibe 1.0.0");
  auto kiro = Fake("kiro");  // no program to probe
  // A default resolution carries no version and no active app-server, so codex's version comes
  // from running its program and its transport is "pty".
  const CodexTransportResolution codex_off;

  // The list's order is kept; grok has no factory at all.
  const auto capabilities = ComputeUnattendedVendorCapabilities(
      {claude, codex, gemini, vibe, kiro}, codex_off,
      std::vector<std::string>{"kiro", "mistral-vibe", "gemini", "codex", "claude", "grok"});

  // Fields not named here keep their defaults, so the comparison also checks that kiro gets no
  // version and no review support.
  UnattendedVendorCapability expected_kiro{.vendor = "kiro", .launcher_policy_version = "kiro-unattended-v1"};
  UnattendedVendorCapability expected_gemini{
      .vendor = "gemini", .cli_version = "0.9.1", .launcher_policy_version = "gemini-unattended-v1"};
  UnattendedVendorCapability expected_codex{.vendor = "codex",
                                            .cli_version = "0.47.0",
                                            .launcher_policy_version = "codex-unattended-v1",
                                            .supports_reviewer_model_resolution = true,
                                            .reviewer_model_policy_version = "codex-reviewer-model-v1",
                                            .supports_launch_posture = true,
                                            .supports_approvals_reviewer = true,
                                            .interactive_transport = "pty"};
  UnattendedVendorCapability expected_claude{.vendor = "claude",
                                             .cli_version = "2.1.0",
                                             .launcher_policy_version = "claude-unattended-v1",
                                             .borrowed_review_supported = true,
                                             .borrowed_review_containment = "native-tool-clamp",
                                             .supports_reviewer_model_resolution = true,
                                             .reviewer_model_policy_version = "claude-reviewer-model-v1"};
  // The policy depends only on the vendor id, so grok gets a record even without a factory;
  // everything a factory would supply stays at its default.
  UnattendedVendorCapability expected_grok{.vendor = "grok", .launcher_policy_version = "grok-unattended-v1"};
  EXPECT_EQ(capabilities, (std::vector<UnattendedVendorCapability>{expected_kiro, expected_gemini, expected_codex,
                                                                    expected_claude, expected_grok}));
}

TEST_F(UnattendedCapabilitiesTest, CodexTakesItsVersionFromAProbedTransportResolution) {
  const std::filesystem::path marker = root_ / "codex-was-run";
  auto codex = Fake("codex");
  // The script leaves the marker behind whenever it runs, and prints a version that none of the
  // resolutions holds. The record thus shows where its version came from, and the marker shows
  // whether the program was started.
  codex->cli_path = WriteFakeProgram(root_ / "codex", "touch '" + marker.string() + "'\necho 'codex-cli 0.47.0'");

  struct Case {
    std::string name;
    CodexTransportResolution resolution;
    std::optional<std::string> version;
    std::string policy;
    std::string transport;
    bool probed;
  };
  // A resolution counts as probed when the switch is on or the app-server is on by default. Its
  // version is then final, even when unknown: the third case stays without one and the program is
  // not run. Policy and transport follow the active flag alone, so the last case pairs the
  // app-server policy with a version read from the program.
  const Case cases[] = {
      {"switch on, app-server", Resolution("0.50.0", true, true, false), "0.50.0", "codex-appserver-unattended-v2",
       "app-server", false},
      {"on by default, pty", Resolution("0.51.0", false, false, true), "0.51.0", "codex-unattended-v1", "pty", false},
      {"switch on, version unknown", Resolution(std::nullopt, true, false, false), std::nullopt,
       "codex-unattended-v1", "pty", false},
      {"never probed", Resolution(std::nullopt, false, false, false), "0.47.0", "codex-unattended-v1", "pty", true},
      {"never probed, app-server", Resolution(std::nullopt, false, true, false), "0.47.0",
       "codex-appserver-unattended-v2", "app-server", true},
  };
  for (const Case& c : cases) {
    // The marker from an earlier case would make a later one look probed. Removing a file that
    // does not exist is not an error, so the first round passes too.
    std::filesystem::remove(marker);
    const auto capabilities =
        ComputeUnattendedVendorCapabilities({codex}, c.resolution, std::vector<std::string>{"codex"});
    ASSERT_EQ(capabilities.size(), 1u) << c.name;
    const UnattendedVendorCapability& record = capabilities[0];
    EXPECT_EQ(record.cli_version, c.version) << c.name;
    EXPECT_EQ(record.launcher_policy_version, c.policy) << c.name;
    EXPECT_EQ(record.interactive_transport, c.transport) << c.name;
    EXPECT_TRUE(record.supports_launch_posture) << c.name;
    EXPECT_TRUE(record.supports_approvals_reviewer) << c.name;
    EXPECT_EQ(std::filesystem::exists(marker), c.probed) << c.name;
  }
}

TEST_F(UnattendedCapabilitiesTest, WithoutAListTheVendorsAreClassifiedAfresh) {
  auto claude = Fake("claude");
  claude->cli_path = VersionProgram("claude", "2.1.0");
  auto copilot = Fake("copilot");
  copilot->supports_unattended = false;
  // With a program that can answer, copilot is left out because it declines unattended work and
  // not because its version is missing.
  copilot->cli_path = VersionProgram("copilot", "1.0.0");
  auto vibe = Fake("mistral-vibe");
  auto pi = Fake("pi");
  pi->available = false;

  const auto capabilities =
      ComputeUnattendedVendorCapabilities({pi, vibe, copilot, claude}, CodexTransportResolution{}, std::nullopt);
  ASSERT_EQ(capabilities.size(), 1u);
  EXPECT_EQ(capabilities[0].vendor, "claude");
  EXPECT_EQ(capabilities[0].cli_version, "2.1.0");
}

TEST_F(UnattendedCapabilitiesTest, AVersionProbeThatOverrunsTheLimitLeavesTheVersionOut) {
  const std::filesystem::path started = root_ / "started";
  const std::filesystem::path release = root_ / "release";
  // Says it started, then waits until released, or until the scratch
  // directory is gone.
  auto kiro = Fake("kiro");
  kiro->cli_path = WriteFakeProgram(root_ / "kiro", "touch '" + started.string() + "'\nwhile [ -d '" + root_.string() +
                                                        "' ] && [ ! -e '" + release.string() +
                                                        "' ]; do sleep 0.05; done\necho 'kiro-cli 1.4.2'");
  // Opening an ofstream creates the empty file that the script's loop looks for. Doing it in a
  // destructor keeps the program running through the checks below and lets it end afterwards.
  struct Release {
    std::filesystem::path file;
    ~Release() { std::ofstream{file}; }
  } release_at_end{release};

  // The limit passes only when the test moves the clock, with the program
  // running.
  testing_support::ManualClock clock;
  auto computed = std::async(std::launch::async, [&] {
    return ComputeUnattendedVendorCapabilities({kiro}, CodexTransportResolution{}, std::vector<std::string>{"kiro"},
                                               200ms, clock);
  });
  // Both conditions are needed: the started file shows that the program is really running, and the
  // waiter shows that the limit is already being timed.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::exists(started) && clock.WaiterCount() >= 1; }));
  clock.Advance(200ms);
  const auto capabilities = computed.get();

  // The record survives without its version. The 1.4.2 that the script prints after its release
  // comes too late to appear here.
  const std::vector<UnattendedVendorCapability> expected = {
      {.vendor = "kiro", .launcher_policy_version = "kiro-unattended-v1"}};
  EXPECT_EQ(capabilities, expected);
}

TEST_F(UnattendedCapabilitiesTest, FingerprintsTheProgramFoundThroughTheSearchPathAndLinks) {
  // The real file has a different name and directory from the link, so finding it takes both the
  // search path and following the link.
  const std::string real = VersionProgram("real/claude-2.1.0", "2.1.0");
  std::filesystem::create_directories(root_ / "bin");
  std::filesystem::create_symlink(real, root_ / "bin" / "claude");
  const BinaryProbe binaries({(root_ / "bin").string()});

  auto claude = Fake("claude");
  claude->cli_path = "claude";
  auto codex = Fake("codex");  // no program configured
  auto kiro = Fake("kiro");
  kiro->cli_path = "kiro-cli";  // not installed
  auto pi = Fake("pi");  // not asked for
  // This path would resolve just as claude's does, so pi can be absent from the result only
  // because it was not requested.
  pi->cli_path = "claude";

  const auto fingerprints =
      FingerprintUnattendedVendors(binaries, {claude, codex, kiro, pi}, {"claude", "codex", "gemini", "kiro"});

  // One entry per requested vendor, with or without a binary. The three that cannot be resolved
  // are present with an empty value, so at() below does not throw.
  ASSERT_EQ(fingerprints.size(), 4u);
  const std::optional<CliBinaryStat>& identity = fingerprints.at("claude");
  ASSERT_TRUE(identity.has_value());
  // The expected path is made canonical too, because the scratch directory itself may be reached
  // through a link.
  EXPECT_EQ(identity->resolved_path, std::filesystem::canonical(real).string());
  EXPECT_EQ(identity->size, static_cast<int64_t>(std::filesystem::file_size(real)));
  // Looking the program up by name and link gives the same identity as looking at the real file
  // directly, so the two can be compared to detect a changed binary.
  EXPECT_EQ(identity, VendorCliWatcher::StatCliBinary(binaries, real));
  for (const std::string vendor : {"codex", "gemini", "kiro"}) {
    EXPECT_EQ(fingerprints.at(vendor), std::nullopt) << vendor;
  }
}

TEST(RetainAdvertisedVersionsTest, AFailedReprobeKeepsTheAdvertisedVersion) {
  auto record = [](std::string vendor, std::optional<std::string> version) {
    return UnattendedVendorCapability{.vendor = std::move(vendor), .cli_version = std::move(version)};
  };
  using List = std::vector<UnattendedVendorCapability>;
  const CodexTransportResolution codex_unknown;
  // The version sits in the resolution while the codex records below lack one. That separates a
  // codex answered by its resolution from one whose re-probe failed.
  const CodexTransportResolution codex_known = Resolution("0.50.0", true, false, false);
  struct Case {
    std::string name;
    std::optional<List> previous;
    List fresh;
    CodexTransportResolution codex;
    List expected;
  };
  // The result keeps the fresh list's vendors and order; the previous list only fills gaps. In
  // "failed re-probe", kiro gets 1.4.0 back while claude's new 2.1.0 replaces 2.0.0. An empty
  // string counts as missing on both sides, and the previous pi record is not added. With
  // duplicate previous records the first decides, even if it has no version.
  const Case cases[] = {
      {"no previous list", std::nullopt, {record("kiro", std::nullopt)}, codex_unknown, {record("kiro", std::nullopt)}},
      {"failed re-probe", List{record("claude", "2.0.0"), record("kiro", "1.4.0")},
       {record("kiro", std::nullopt), record("claude", "2.1.0")}, codex_unknown,
       {record("kiro", "1.4.0"), record("claude", "2.1.0")}},
      {"empty version", List{record("kiro", "1.4.0")}, {record("kiro", "")}, codex_unknown, {record("kiro", "1.4.0")}},
      {"nothing to keep", List{record("kiro", ""), record("pi", "0.3.0")}, {record("kiro", std::nullopt)},
       codex_unknown, {record("kiro", std::nullopt)}},
      {"first previous record counts", List{record("kiro", std::nullopt), record("kiro", "1.4.0")},
       {record("kiro", std::nullopt)}, codex_unknown, {record("kiro", std::nullopt)}},
      {"ids compared exactly", List{record("Kiro", "1.4.0")}, {record("kiro", std::nullopt)}, codex_unknown,
       {record("kiro", std::nullopt)}},
      {"codex re-probed", List{record("codex", "0.47.0")}, {record("codex", std::nullopt)}, codex_unknown,
       {record("codex", "0.47.0")}},
      {"codex known from its resolution", List{record("codex", "0.47.0")}, {record("codex", std::nullopt)},
       codex_known, {record("codex", std::nullopt)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetainAdvertisedVersions(c.previous, c.fresh, c.codex), c.expected) << c.name;
  }
}

class UnattendedVendorLogTest : public ::testing::Test {
 protected:
  // Declared before logger_, so the capture is in place when the logger is constructed and is
  // destroyed after it.
  testing_support::CapturedLog log_;
  Logger logger_{kDaemonLogCategory};
};

TEST_F(UnattendedVendorLogTest, IdentitiesNameAMissingVersionUnknown) {
  LogUnattendedVendorIdentities(
      logger_,
      {{.vendor = "claude", .cli_version = "2.1.0"}, {.vendor = "kiro"}, {.vendor = "pi", .cli_version = " "}});

  const auto entries = log_.Entries();
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.level, LogLevel::kInformation);
    EXPECT_EQ(entry.category, "drav.Daemon");
    EXPECT_EQ(entry.event_id, 1006124617);
  }
  EXPECT_EQ(entries[0].text,
            "Unattended vendor 'claude': CLI version 2.1.0, as observed by probing the configured binary at daemon "
            "startup. A later change to that binary on disk is re-probed and re-advertised while the daemon runs.");
  // Only the start of the line is compared, up to the comma after "unknown". The length follows
  // the vendor name: 46 characters with "kiro", 44 with "pi".
  EXPECT_EQ(entries[1].text.substr(0, 46), "Unattended vendor 'kiro': CLI version unknown,");
  EXPECT_EQ(entries[2].text.substr(0, 44), "Unattended vendor 'pi': CLI version unknown,");

  // These entries are at information level, so raising the minimum to warning has to suppress the
  // next call and leave the count at 3.
  LoggerFactory::Instance().SetMinimumLevel(LogLevel::kWarning);
  LogUnattendedVendorIdentities(logger_, {{.vendor = "claude", .cli_version = "2.1.0"}});
  EXPECT_EQ(log_.Entries().size(), 3u);
}

TEST_F(UnattendedVendorLogTest, WithheldVendorsAndAMissingCursor) {
  // Three statuses produce one entry, for the vendor that has a reason. claude is supported, and
  // kiro's failed probe carries no reason to report.
  LogUnattendedVendorsWithheld(logger_,
                               {{"claude", true, std::nullopt, false},
                                {"kiro", false, std::nullopt, true},
                                {"mistral-vibe", false, "no launcher policy is defined for mistral-vibe", false}});
  LogCursorUnavailable(logger_, "/opt/cursor/cursor-agent");

  const auto entries = log_.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, LogLevel::kInformation);
  EXPECT_EQ(entries[0].event_id, 1878076662);
  // The whole text is compared because it tells the operator what to do; the status's reason is
  // appended word for word at the end.
  EXPECT_EQ(entries[0].text,
            "Vendor 'mistral-vibe' is installed and can host an unattended reviewer, but this daemon is NOT offering "
            "it, so a review flow requesting this vendor is refused by the server as an unadvertised reviewer — which "
            "does not say why. Restart the daemon after changing this. Reason: no launcher policy is defined for "
            "mistral-vibe");
  EXPECT_EQ(entries[1].level, LogLevel::kWarning);
  EXPECT_EQ(entries[1].event_id, 1748597711);
  EXPECT_EQ(entries[1].category, "drav.Daemon");
  EXPECT_EQ(entries[1].text,
            "Cursor ACP runtime unavailable: cursor-agent CLI not found (looked for '/opt/cursor/cursor-agent'). "
            "Cursor will not be offered as a hosted-agent vendor until this is fixed. Set DRAV_CURSOR_PATH to the "
            "cursor-agent executable, or install the Cursor CLI, then restart the daemon.");
}

}  // namespace
}  // namespace drav
