/*
 * Checks which refusal text, if any, the in-place resume probe gives for an earlier session and
 * for a launch command. The fixture builds a real probe over a scratch directory, two stub
 * factories and a stub set of hosted sessions, so a test steers the answer through its arguments,
 * that set or a factory's availability. One table passes session facts to the probe directly; the
 * other starts from an accepted launch and changes one thing per row. An empty optional means the
 * resume may go ahead.
 */
#include "daemon/orchestrator/resume/in_place_resume_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/recording/session_ids.h"
#include "daemon/config/daemon_config.h"
#include "daemon/worktrees/borrow_authorizer.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

constexpr char kInPlaceSession[] = "0a1b2c3d-0000-4000-8000-00000000000f";

// Answers the capability questions with fixed values; starting yields an error, so no agent
// process can come out of these tests.
class ResumableFactory final : public IHostedAgentRuntimeFactory {
 public:
  explicit ResumableFactory(std::string vendor, bool resumes = true) : vendor_(std::move(vendor)), resumes_(resumes) {}
  std::string Vendor() const override { return vendor_; }
  bool IsAvailable() const override { return available; }
  std::string CliPath() const override { return {}; }
  bool SupportsUnattended() const override { return false; }
  bool SupportsRestartResume() const override { return resumes_; }
  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext&, CancelToken) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "not started in these tests");
  }
  // Public and mutable because the fixture keeps a pointer to the same object the probe was given,
  // so a test can flip it after the probe is built.
  bool available = true;

 private:
  std::string vendor_;
  bool resumes_;
};

class HostedSet final : public IHostedSessions {
 public:
  // Compares exact text, so a test must insert ids in the form that SessionId::Text() returns.
  bool HostsSession(const SessionId& session) override { return hosted.contains(session.Text()); }
  std::set<std::string> hosted;
};

class InPlaceResumeProbeTest : public testing_support::ScratchDirTest {
 protected:
  // The base class runs first because every path here hangs off root_, and the allowed
  // repositories are set before the authorizer is built from the config.
  void SetUp() override {
    ScratchDirTest::SetUp();
    repo_ = root_ / "repo";
    fs::create_directories(repo_ / ".git");
    fs::create_directories(root_ / "claude-home");
    config_.agents.allowed_repos = {repo_.string()};
    borrow_ = std::make_unique<BorrowAuthorizer>(config_);
    claude_ = std::make_shared<ResumableFactory>("claude");
    // Claude can resume, gemini has a factory that cannot, and codex has none. Only claude gets an
    // account home, the directory a session's config_dir is matched against.
    probe_ = std::make_unique<InPlaceResumeProbe>(
        InPlaceResumeParts{.factories = {claude_, std::make_shared<ResumableFactory>("gemini", false)},
                           .hosted = hosted_,
                           .borrow = *borrow_,
                           .harnesses = testing_support::TestHarnessRegistry(),
                           .account_homes = {{"claude", (root_ / "claude-home").string()}}},
        Logger("test"));
  }

  std::optional<std::string> Refusal(std::string vendor, std::string session, std::string directory,
                                     std::string config_dir) {
    return probe_->ResumeRefusal(vendor, session, directory, std::nullopt, config_dir);
  }

  // Members are destroyed in reverse order, so the probe goes before the hosted set, the
  // authorizer and the config it was built on.
  fs::path repo_;
  DaemonConfig config_;
  std::unique_ptr<BorrowAuthorizer> borrow_;
  std::shared_ptr<ResumableFactory> claude_;
  HostedSet hosted_;
  std::unique_ptr<InPlaceResumeProbe> probe_;
};

TEST_F(InPlaceResumeProbeTest, TheFirstMatchingRefusalWins) {
  const std::string home = (root_ / "claude-home").string();
  const std::string repo = repo_.string();
  struct Case {
    std::string name;
    std::string vendor;
    std::string session;
    std::string directory;
    std::string config_dir;
    std::optional<std::string> refusal;
  };
  // Some rows break more than one rule and so pin the order: "gone" is missing and also outside
  // the allowed list, yet the answer is resume_directory_missing. Passing root_ shows that the
  // parent of an allowed directory is not itself allowed.
  const std::vector<Case> cases = {
      {"resumable", "claude", kInPlaceSession, repo, home, std::nullopt},
      {"the same home by another spelling", "claude", kInPlaceSession, repo, home + "/.", std::nullopt},
      {"a vendor without native resume ids", "gemini", kInPlaceSession, repo, home, "resume_unsupported_vendor"},
      {"a session id Claude Code cannot resume", "claude", "not-a-guid", repo, home, "resume_unsupported_vendor"},
      {"a vendor without a factory", "codex", kInPlaceSession, repo, home, "resume_unsupported_vendor"},
      {"a missing directory", "claude", kInPlaceSession, (root_ / "gone").string(), home, "resume_directory_missing"},
      {"a blank directory", "claude", kInPlaceSession, "  ", home, "resume_directory_missing"},
      {"a directory outside the allowed ones", "claude", kInPlaceSession, root_.string(), home,
       "resume_directory_not_allowed"},
      {"another account's store", "claude", kInPlaceSession, repo, root_.string(), "resume_store_changed"},
      {"no store", "claude", kInPlaceSession, repo, " ", "resume_store_changed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal(c.vendor, c.session, c.directory, c.config_dir), c.refusal) << c.name;
  }
  // Comes after the table because it would turn the accepted claude rows into refusals; the
  // arguments are those of the first row.
  claude_->available = false;
  EXPECT_EQ(Refusal("claude", kInPlaceSession, repo, home), "resume_unsupported_vendor");
}

TEST_F(InPlaceResumeProbeTest, ASessionHostedHereIsActiveEvenWithoutItsDirectory) {
  // The directory is missing and the store is blank here, so the expected answer shows that being
  // hosted outranks both.
  hosted_.hosted.insert(*SessionIds::Canonical(kInPlaceSession));
  EXPECT_EQ(Refusal("claude", kInPlaceSession, (root_ / "gone").string(), ""), "resume_source_active");
}

TEST_F(InPlaceResumeProbeTest, ALaunchMustBeAPlainInPlaceResume) {
  const ResumeInPlaceLaunch resume{.source_session_id = kInPlaceSession,
                                   .directory = repo_.string(),
                                   .reservation_token = "resv",
                                   .config_dir = (root_ / "claude-home").string()};
  LaunchAgentCommand plain;
  plain.vendor = "claude";
  plain.repo_path = repo_.string();
  struct Case {
    std::string name;
    std::function<void(LaunchAgentCommand&, ResumeInPlaceLaunch&)> change;
    std::optional<std::string> refusal;
  };
  // An empty resume_session_id counts as absent, while a token of one space counts as missing.
  // "REPO" against "repo" shows that the paths are compared with case. The codex row is well
  // formed, so its refusal comes from the vendor check instead.
  const std::vector<Case> cases = {
      {"plain", [](auto&, auto&) {}, std::nullopt},
      {"review", [](auto& c, auto&) { c.kind = LaunchKind::kReview; }, "resume_invalid"},
      {"borrowed", [](auto& c, auto&) { c.borrowed = true; }, "resume_invalid"},
      {"hand-off", [](auto& c, auto&) { c.handoff = HandoffLaunch{}; }, "resume_invalid"},
      {"scratch", [](auto& c, auto&) { c.scratch_workspace = true; }, "resume_invalid"},
      {"also a restart resume", [](auto& c, auto&) { c.resume_session_id = "x"; }, "resume_invalid"},
      {"an empty restart resume", [](auto& c, auto&) { c.resume_session_id = ""; }, std::nullopt},
      {"no token", [](auto&, auto& r) { r.reservation_token = " "; }, "resume_invalid"},
      {"no source", [](auto&, auto& r) { r.source_session_id = ""; }, "resume_invalid"},
      {"the directory in another case",
       [this](auto& c, auto&) { c.repo_path = (root_ / "REPO").string(); }, "resume_invalid"},
      {"a vendor without a factory", [](auto& c, auto&) { c.vendor = "codex"; }, "resume_unsupported_vendor"},
  };
  for (const Case& c : cases) {
    // Fresh copies for each row keep one row's change from leaking into the next.
    LaunchAgentCommand command = plain;
    ResumeInPlaceLaunch block = resume;
    c.change(command, block);
    EXPECT_EQ(probe_->LaunchRefusal(block, command), c.refusal) << c.name;
  }
}

}  // namespace
}  // namespace drav
