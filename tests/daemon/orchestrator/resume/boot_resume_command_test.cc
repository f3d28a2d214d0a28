// The launch command that brings an interactive agent back in its own
// session, rebuilt from its resume entry.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/orchestrator/resume/boot_resume.h"
#include "daemon/orchestrator/resume_commands.h"
#include "daemon/orchestrator/resume_prompts.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

// Checks what the resume builders derive from a ledger entry: the launch command, the worktree to
// come back to and the resume launch that joins the two. Tests start from the borrowed-directory
// entry built here and change only the fields they are about, so an expectation they don't explain
// traces back to these values. The command tests need nothing on disk, while the worktree tests
// create real directories, because the .git found there decides part of the result.
ResumeLedgerEntry Entry() {
  ResumeLedgerEntry entry;
  entry.agent_id = "agent-1";
  entry.vendor = "claude";
  entry.vendor_session = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // repo_path and worktree_path differ so that a mix-up of the two shows in the command.
  // title_derived, scratch_workspace and the worktree_* details other than the path are left
  // unset, and tests rely on that to see the fallbacks.
  entry.launch = ResumeLaunchDescriptor{.prompt = "fix the bug",
                                        .model = "opus",
                                        .effort = "high",
                                        .repo_path = "/repo",
                                        .worktree_path = "/repo/sub",
                                        .work = WorkLocation::kBorrowedCwd,
                                        .sandbox_policy = "workspace-write",
                                        .approval_policy = "never",
                                        .title = "Fix it",
                                        .requester_user_id = "u1",
                                        .requester_display = "Una",
                                        .flow_run_id = "run",
                                        .flow_role = "role",
                                        .permission_mode = "plan",
                                        .inactivity_bound_seconds = 60,
                                        .account_id = "acct"};
  return entry;
}

TEST(BootResumeCommandTest, TheCommandCarriesTheEntrysLaunchAndItsVendorSession) {
  // A fixed instant rather than the clock, since the expected prompt below must be built from
  // exactly the same time.
  const auto last_alive = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const LaunchAgentCommand command = BuildInteractiveResumeCommand(Entry(), last_alive);
  EXPECT_EQ(command.agent_id, "agent-1");
  // The original prompt is not sent again as it was: it goes through the nudge together with the
  // last-alive time. Comparing with Build's own result leaves its wording free to change.
  EXPECT_EQ(command.prompt, ResumeNudge::Build(last_alive, "fix the bug"));
  EXPECT_EQ(command.model, "opus");
  EXPECT_EQ(command.effort, "high");
  EXPECT_EQ(command.repo_path, "/repo");
  EXPECT_EQ(command.vendor, "claude");
  EXPECT_EQ(command.kind, LaunchKind::kDefault);
  EXPECT_EQ(command.resume_session_id, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  // The entry's vendor is "claude" and a posture is still expected, so it follows from the two
  // recorded policies and not from the vendor. The assert guards the dereferences after it.
  ASSERT_TRUE(command.codex_posture);
  EXPECT_EQ(command.codex_posture->sandbox, "workspace-write");
  EXPECT_EQ(command.codex_posture->approval, "never");
  EXPECT_EQ(command.requester_user_id, "u1");
  EXPECT_EQ(command.requester_display, "Una");
  EXPECT_EQ(command.requester_is_owner, false);
  EXPECT_EQ(command.flow_run_id, "run");
  EXPECT_EQ(command.flow_role, "role");
  EXPECT_EQ(command.permission_mode, "plan");
  EXPECT_EQ(command.inactivity_bound_seconds, 60);
  EXPECT_EQ(command.title, "Fix it");
  EXPECT_TRUE(command.title_derived);  // absent in the entry
  EXPECT_EQ(command.account_id, "acct");
  // Where it comes back is the resume launch's (a borrowed command would be
  // refused its Codex posture and permission mode, and would need a
  // snapshot of a vendor that takes borrowed reviews only from one).
  EXPECT_FALSE(command.borrowed);
  EXPECT_FALSE(command.borrow_cwd);
}

TEST(BootResumeCommandTest, PostureNeedsBothPoliciesAndAScratchWorkspaceHasNoRepository) {
  ResumeLedgerEntry entry = Entry();
  // The sandbox policy stays "workspace-write": with only one of the two policies left, the
  // command must carry no posture at all rather than a half-filled one.
  entry.launch->approval_policy.reset();
  // repo_path is still "/repo" in the entry, so the empty path expected below comes from this
  // flag.
  entry.launch->scratch_workspace = true;
  // An explicit false has to survive, because an absent value reads as true.
  entry.launch->title_derived = false;
  entry.launch->work = WorkLocation::kOwnedWorktree;
  const LaunchAgentCommand command = BuildInteractiveResumeCommand(entry, {});
  EXPECT_FALSE(command.codex_posture);
  EXPECT_EQ(command.repo_path, "");
  EXPECT_TRUE(command.scratch_workspace);
  EXPECT_FALSE(command.title_derived);
  EXPECT_FALSE(command.borrowed);
}

TEST(BootResumeCommandTest, AParticipantResumesItsRoundCertifiedForTheConnectionOfNow) {
  ResumeLedgerEntry entry = Entry();
  // The connection id is left empty here because the builder fills it in at resume time; the
  // revision "r2" must come through unchanged.
  entry.participant = ParticipantResume{
      .kind = LaunchKind::kReviewFlow,
      .mcp_allowlist = std::vector<std::string>{"review"},
      .tools = std::vector<std::string>{"Read"},
      .certification = ReviewerCertificationRequirement{
          .vendor = "claude", .revision = "r2", .expected_daemon_connection_id = "", .expected_cli_version = ""},
      .last_round_input = "review the diff"};
  // The interactive builder ignores the participant part: the same entry gives a default launch
  // without certification.
  const LaunchAgentCommand interactive = BuildInteractiveResumeCommand(entry, {});
  EXPECT_EQ(interactive.kind, LaunchKind::kDefault);
  EXPECT_FALSE(interactive.reviewer_certification);
  // With no connection the certification is still required and its expected id is just empty; it
  // is not dropped.
  for (const auto& [connection, expected] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"conn-now", "conn-now"}, {std::nullopt, ""}}) {
    const LaunchAgentCommand command = BuildResumeCommand(entry, {}, connection);
    EXPECT_EQ(command.kind, LaunchKind::kReviewFlow);
    EXPECT_EQ(command.tools, entry.participant->tools);
    EXPECT_EQ(command.mcp_allowlist, entry.participant->mcp_allowlist);
    ASSERT_TRUE(command.reviewer_certification);
    EXPECT_EQ(command.reviewer_certification->expected_daemon_connection_id, expected);
    EXPECT_EQ(command.reviewer_certification->revision, "r2");
    // Only a substring is looked for, as the round input may be wrapped in other text.
    EXPECT_NE(command.prompt.value_or("").find("review the diff"), std::string::npos) << command.prompt.value_or("");
    // The entry still holds both policies and the account "acct", yet a participant's command
    // carries neither.
    EXPECT_FALSE(command.codex_posture);
    EXPECT_FALSE(command.account_id);
  }
  // Without a participant both commands are the same.
  EXPECT_EQ(BuildResumeCommand(Entry(), {}, "conn-now"), BuildInteractiveResumeCommand(Entry(), {}));
}

class ResumedWorktreeTest : public testing_support::ScratchDirTest {};

TEST_F(ResumedWorktreeTest, AnOwnedWorktreeComesBackAsItsLaunchMadeIt) {
  const std::filesystem::path copy = root_ / "agent-copy";
  // A .git directory marks a repository of its own, whereas the linked worktree below has a .git
  // file that points elsewhere.
  std::filesystem::create_directories(copy / ".git");
  const std::filesystem::path linked = root_ / "agent-linked";
  std::filesystem::create_directories(linked);
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(linked / ".git") << "gitdir: /repo/.git/worktrees/agent-linked\n";
  }

  // What the entry recorded is kept as it is.
  ResumeLedgerEntry recorded = Entry();
  recorded.launch->work = WorkLocation::kOwnedWorktree;
  recorded.launch->worktree_path = linked.string();
  recorded.launch->worktree_branch = "feature/x";
  recorded.launch->worktree_source_repo = "/source";
  // This contradicts the disk on purpose: the directory has only a .git file, so a true result
  // proves that the recorded value wins over probing.
  recorded.launch->worktree_is_standalone = true;
  recorded.launch->worktree_owns_branch = false;
  recorded.launch->git_relative_cwd = "pkg";
  WorktreeInfo expected;
  expected.path = linked.string();
  expected.branch = "feature/x";
  expected.source_repo = "/source";
  expected.is_standalone = true;
  // The entry records no such ref. Its last part is the directory's name, "agent-linked", and
  // neither the agent id "agent-1" nor the branch "feature/x".
  expected.fetched_ref = "refs/drav/review/agent-linked";
  expected.git_relative_cwd = "pkg";
  expected.owns_branch = false;
  EXPECT_EQ(ResumedWorktree(recorded), expected);

  // An entry of an older daemon: the branch from the directory's name, the
  // repository it was cut from, standalone when it holds a repository of
  // its own, and a branch it owns.
  for (const auto& [path, standalone] : {std::pair{copy, true}, std::pair{linked, false}}) {
    // None of the optional worktree fields are set, so each value checked below is a fallback.
    ResumeLedgerEntry older = Entry();
    older.launch->work = WorkLocation::kOwnedWorktree;
    older.launch->worktree_path = path.string();
    const WorktreeInfo worktree = ResumedWorktree(older);
    // For example, the directory "agent-copy" gives the branch "brindaval/agent-copy".
    EXPECT_EQ(worktree.branch, "brindaval/" + path.filename().string());
    EXPECT_EQ(worktree.source_repo, "/repo");
    EXPECT_EQ(worktree.is_standalone, standalone) << path;
    EXPECT_TRUE(worktree.owns_branch);
    EXPECT_FALSE(worktree.snapshot_root);
    EXPECT_FALSE(worktree.review_context_root);
  }
}

// A relaunch and a continuation of an entry are both resume launches in
// the workspace its agent had, for the attempt on that entry; only the
// continuation leaves its agent's entry to the hand-over.
TEST_F(ResumedWorktreeTest, EveryWorkLocationComesBackAsAResumeLaunchInItsOwnWorkspace) {
  const std::filesystem::path owned = root_ / "agent-owned";
  std::filesystem::create_directories(owned / ".git");
  struct Case {
    WorkLocation work;
    std::string path;
    WorktreeInfo expected;
  };
  // Written out by hand, so that the launch is not merely compared with the function it may use
  // itself. It is standalone because of the .git directory created above.
  const WorktreeInfo owned_worktree{.path = owned.string(),
                                    .branch = "brindaval/agent-owned",
                                    .source_repo = "/repo",
                                    .is_standalone = true,
                                    .fetched_ref = "refs/drav/review/agent-owned",
                                    .owns_branch = true};
  // The borrowed and in-place cases expect the same form of worktree, so only Work() can tell them
  // apart.
  const Case cases[] = {
      {WorkLocation::kBorrowedCwd, "/repo/sub", WorktreeInfo::Borrowed("/repo/sub")},
      {WorkLocation::kInPlace, "/home/una/project", WorktreeInfo::Borrowed("/home/una/project")},
      {WorkLocation::kOwnedWorktree, owned.string(), owned_worktree},
  };
  const CancelSource attempt;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.work));
    ResumeLedgerEntry entry = Entry();
    entry.launch->work = c.work;
    entry.launch->worktree_path = c.path;
    EXPECT_EQ(ResumedWorktree(entry), c.expected);

    // The successor stands for a continuation: the same launch and workspace under a new agent id,
    // with no vendor session to return to.
    ResumeLedgerEntry successor = entry;
    successor.agent_id = "agent-2";
    successor.vendor_session.reset();
    for (const ResumeLedgerEntry& launched : {entry, successor}) {
      const ResumeLaunch resume = ResumeLaunchOf(entry, launched, attempt.Token());
      EXPECT_EQ(resume.entry, launched);
      ASSERT_TRUE(resume.worktree);
      EXPECT_EQ(*resume.worktree, c.expected);
      // This stays "agent-1" for the successor too, although the launched entry is "agent-2": the
      // attempt belongs to the entry being resumed.
      EXPECT_EQ(resume.attempt_of, "agent-1");
      EXPECT_EQ(resume.Work(), c.work);
      // False when the entry is launched as itself, true for "agent-2".
      EXPECT_EQ(resume.defers_ledger, launched.agent_id == "agent-2");
    }
  }
}

}  // namespace
}  // namespace drav
