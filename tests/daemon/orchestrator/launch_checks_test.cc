/*
 * Checks the decisions taken before an agent starts: whether a launch is refused, which account
 * and title it gets, where it works, whether its directory is captured and which vendor files it
 * receives. The policy tests are tables in which each row changes one thing in a valid request and
 * names the exact answer, refusal text included. Where several rules could apply, some rows break
 * two at once to fix which one answers. The file tests build real directories, links and git
 * repositories under a scratch root, since their results depend on what is on disk.
 */
#include "daemon/orchestrator/launch_checks.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/config_store.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/launch_null_parts.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

// A request that passes the scratch rule as it stands, so a refusal in a row comes from that row's
// change alone.
LaunchAgentCommand ScratchCommand() {
  LaunchAgentCommand command;
  command.scratch_workspace = true;
  command.kind = LaunchKind::kReviewFlow;
  return command;
}

TEST(LaunchChecksTest, ScratchWorkspaceRule) {
  const std::string only_flow = "A scratch workspace is only for a review-flow reviewer.";
  const std::string names = "A scratch-workspace launch must name no repository, borrowed checkout, base ref or attachments.";
  struct Case {
    std::string what;
    std::function<void(LaunchAgentCommand&)> change;
    std::optional<std::string> refusal;
  };
  // Absent and empty are not the same for each field. An empty repository path or attachment list
  // counts as none, but an empty borrow_cwd or base_ref counts as given and is refused. The kind
  // is judged before the fields: kReview with a repository gets the text about the kind. Without
  // scratch_workspace the rule does not apply, so even a default launch with a repository passes.
  const std::vector<Case> cases = {
      {"a plain review-flow scratch launch", [](auto&) {}, std::nullopt},
      {"empty repository and empty attachments pass",
       [](auto& c) {
         c.repo_path = "";
         c.attachment_ids = std::vector<std::string>{};
       },
       std::nullopt},
      {"kind Review is refused first, even naming a repository",
       [](auto& c) {
         c.kind = LaunchKind::kReview;
         c.repo_path = "/r";
       },
       only_flow},
      {"kind Default", [](auto& c) { c.kind = LaunchKind::kDefault; }, only_flow},
      {"a repository", [](auto& c) { c.repo_path = "/r"; }, names},
      {"borrowed", [](auto& c) { c.borrowed = true; }, names},
      {"an empty borrowed directory is present", [](auto& c) { c.borrow_cwd = ""; }, names},
      {"an empty base ref is present", [](auto& c) { c.base_ref = ""; }, names},
      {"attachments", [](auto& c) { c.attachment_ids = std::vector<std::string>{"a"}; }, names},
      {"no scratch workspace: anything goes",
       [](auto& c) {
         c.scratch_workspace = false;
         c.kind = LaunchKind::kDefault;
         c.repo_path = "/r";
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so no change carries over to the next.
    LaunchAgentCommand command = ScratchCommand();
    c.change(command);
    EXPECT_EQ(ScratchLaunchRejection(command), c.refusal) << c.what;
  }
}

TEST(LaunchChecksTest, UnattendedAndModelSelectionPolicies) {
  // Of the three flag pairs tried here, only false with true is refused: the vendor has no
  // unattended mode and the launch asks for one. With either side changed the launch goes ahead.
  EXPECT_EQ(UnattendedLaunchPolicy::RejectionReason("gemini", false, true),
            "Vendor 'gemini' cannot host an unattended review-flow agent (its launcher has no unattended mode).");
  EXPECT_EQ(UnattendedLaunchPolicy::RejectionReason("gemini", false, false), std::nullopt);
  EXPECT_EQ(UnattendedLaunchPolicy::RejectionReason("claude", true, true), std::nullopt);

  struct Case {
    std::optional<std::string> model;
    bool supports;
    bool pinned;
    ModelSelectionOutcome outcome;
  };
  // A model that is absent or just white space counts as no request, so the vendor's lack of
  // support does not matter, even when pinned. With "opus" and no support the pin decides: pinned
  // refuses, because another model would break the promise, and unpinned launches with the
  // default.
  for (const Case& c : std::vector<Case>{{std::nullopt, false, true, ModelSelectionOutcome::kProceed},
                                         {" \t ", false, true, ModelSelectionOutcome::kProceed},
                                         {"opus", true, true, ModelSelectionOutcome::kProceed},
                                         {"opus", false, true, ModelSelectionOutcome::kRefuse},
                                         {"opus", false, false, ModelSelectionOutcome::kLaunchWithDefault}}) {
    EXPECT_EQ(ModelSelectionLaunchPolicy::Evaluate(c.model, c.supports, c.pinned), c.outcome)
        << c.model.value_or("(none)") << c.supports << c.pinned;
  }
  // Gets neither the support flag nor the pin, so it cannot tell whether a refusal is due. The
  // decision has to come from Evaluate.
  EXPECT_EQ(ModelSelectionLaunchPolicy::RejectionReason("kiro", "gpt-5"),
            "Vendor 'kiro' cannot apply a requested model, so it cannot honor the pinned reviewer model 'gpt-5'; "
            "the round would silently run this vendor's default model instead. Retry without a reviewer-model "
            "override, or select a vendor that supports model selection.");
}

// A verdict holds the reason, whether the launch is accepted, and whether trying again may help,
// in that order. An accepted launch has an empty reason.
TEST(LaunchChecksTest, ReviewerCertificationFirstMatchingRuleDecides) {
  // Matches a claude launch of version 2.1.0 on conn-1. A row departs from it either through the
  // requirement or through the installed version, connection or vendor.
  auto requirement = [] {
    ReviewerCertificationRequirement r;
    r.vendor = "claude";
    r.allowed_cli_ranges = ">=2.0.0";
    r.required_launcher_policy_version = "claude-unattended-v1";
    r.expected_daemon_connection_id = "conn-1";
    r.expected_cli_version = "2.1.0";
    return r;
  };
  // Stands in for real version matching: it knows one range string and accepts versions that begin
  // with "2.". So 2.1.0 and 2.2.0 are inside, while 1.9.0 and an empty version are outside.
  const CliVersionAllowedFn allowed = [](std::string_view installed, std::string_view ranges) {
    return ranges == ">=2.0.0" && installed.substr(0, 2) == "2.";
  };
  struct Case {
    std::string what;
    std::string vendor;
    std::optional<std::string> installed;
    std::optional<std::string> connection;
    std::function<void(ReviewerCertificationRequirement&)> change;
    CertificationVerdict verdict;
  };
  // The order shows where a row breaks two rules. Codex on conn-2 is answered with the vendor, not
  // the connection. Version 1.9.0 is outside the range and also differs from the expected 2.1.0,
  // and the range answers. An empty version is reported as unreadable before the range is tried.
  // Changed connections, unreadable versions and version drift may pass on a retry; a wrong
  // vendor, policy or range may not. An empty expected version switches the drift rule off.
  const std::vector<Case> cases = {
      {"accepted", "claude", "2.1.0", "conn-1", [](auto&) {}, {"", true, false}},
      {"another vendor wins over a changed connection", "codex", "2.1.0", "conn-2", [](auto&) {},
       {"the launch is for 'codex' but the certification is for 'claude'", false, false}},
      {"connection changed", "claude", "2.1.0", "conn-2", [](auto&) {},
       {"this daemon reconnected after the certification was issued (connection id changed) — retry the flow", false,
        true}},
      {"both connection ids absent pass rule 2", "claude", "2.1.0", std::nullopt,
       [](auto& r) { r.expected_daemon_connection_id.reset(); }, {"", true, false}},
      {"another launcher policy", "claude", "2.1.0", "conn-1",
       [](auto& r) { r.required_launcher_policy_version = "claude-unattended-v2"; },
       {"the server requires launcher policy 'claude-unattended-v2' but this daemon implements "
        "'claude-unattended-v1' — update drav and restart the daemon",
        false, false}},
      {"another vendor's certification of its own launcher policy", "codex", "2.1.0", "conn-1",
       [](auto& r) {
         r.vendor = "codex";
         r.required_launcher_policy_version = "codex-unattended-v1";
       },
       {"the server requires launcher policy 'codex-unattended-v1' but this daemon implements "
        "'claude-unattended-v1' — update drav and restart the daemon",
        false, false}},
      {"no installed version", "claude", "", "conn-1", [](auto&) {},
       {"could not read the installed claude CLI version (the version probe failed or timed out) — this is usually "
        "transient under load; retry the flow",
        false, true}},
      {"outside the allowed range", "claude", "1.9.0", "conn-1", [](auto&) {},
       {"the installed claude CLI '1.9.0' is outside the server's allowed range '>=2.0.0'", false, false}},
      {"advertised another version", "claude", "2.2.0", "conn-1", [](auto&) {},
       {"the installed claude CLI is '2.2.0' but this daemon advertised '2.1.0' at registration — the daemon is "
        "re-advertising the installed version; retry the flow",
        false, true}},
      {"no expected version", "claude", "2.2.0", "conn-1", [](auto& r) { r.expected_cli_version = ""; },
       {"", true, false}},
  };
  for (const Case& c : cases) {
    ReviewerCertificationRequirement r = requirement();
    c.change(r);
    EXPECT_EQ(EvaluateReviewerCertification(c.vendor, c.installed, c.connection, r, allowed), c.verdict) << c.what;
  }
  // The last flag picks the prefix, transient or changed, and a full stop is added after the
  // reason. Reasons are therefore written without one.
  EXPECT_EQ(CertificationRefusal({"connection id changed", false, true}),
            "reviewer_certification_transient: connection id changed.");
  EXPECT_EQ(CertificationRefusal({"wrong vendor", false, false}), "reviewer_certification_changed: wrong vendor.");
}

// The chooser's answers carry what it was asked in the label.
AccountResolutionOutcome LaunchChecksChosen(std::string what) {
  // An outcome has two halves, the account and the refusal text. Here the second stays empty, as
  // in any successful choice.
  return {ResolvedAccount{.label = std::move(what)}, std::nullopt};
}

TEST(LaunchChecksTest, AccountChoice) {
  // Has accounts for claude alone. Its answers spell out the arguments, so the label shows which
  // of the two methods was called and with what.
  class Chooser final : public IAccountChooser {
   public:
    std::optional<std::string> ConfigDirectoryFor(std::string_view vendor) const override {
      if (vendor == "claude") return "/cfg/claude";
      return std::nullopt;
    }
    // An absent id shows up as "default", which would reveal a requested id lost on the way.
    AccountResolutionOutcome Resolve(std::string_view, const std::optional<std::string>& id,
                                     const std::string& dir) const override {
      return LaunchChecksChosen(id.value_or("default") + "@" + dir);
    }
    // Leaves the vendor's own directory out of the label; a resumed session is expected to carry
    // the directory and id recorded with it.
    AccountResolutionOutcome ResolveForResume(std::string_view, const std::optional<std::string>& recorded_dir,
                                              const std::optional<std::string>& recorded_id,
                                              const std::string&) const override {
      return LaunchChecksChosen("resume:" + recorded_id.value_or("-") + "@" + recorded_dir.value_or("-"));
    }
  } chooser;
  const NoAccountChooser no_accounts;
  const ResumeAccount resume{"/acct", "r1"};
  struct Case {
    const IAccountChooser* chooser;
    std::string vendor;
    std::optional<std::string> id;
    std::optional<ResumeAccount> resume;
    AccountResolutionOutcome outcome;
  };
  // A resume wins over the requested id: "work" together with the recorded r1 gives
  // "resume:r1@/acct". For a vendor without a config directory, asking for nothing, or for an
  // empty id, gives neither account nor refusal, and so does a resume. Only a fresh launch that
  // names an account is refused there, because the request could not be met.
  const std::vector<Case> cases = {
      {&chooser, "claude", "work", std::nullopt, LaunchChecksChosen("work@/cfg/claude")},
      {&chooser, "claude", "work", resume, LaunchChecksChosen("resume:r1@/acct")},
      {&chooser, "unknown", std::nullopt, std::nullopt, {}},
      {&chooser, "unknown", "", std::nullopt, {}},
      {&chooser, "unknown", "work", std::nullopt, {std::nullopt, "account_unavailable: unknown has no accounts"}},
      {&chooser, "unknown", "work", resume, {}},
      {&no_accounts, "claude", "work", std::nullopt, {std::nullopt, "account_unavailable: claude has no accounts"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveAccount(*c.chooser, c.vendor, c.id, c.resume), c.outcome) << c.vendor << c.id.value_or("(none)");
  }
}

TEST(LaunchChecksTest, StartTitle) {
  struct Case {
    std::string what;
    std::function<void(LaunchAgentCommand&)> change;
    std::optional<AgentStartTitle> title;
  };
  // Sources are tried in order: the given title, the prompt, then the hand-off. White space alone
  // counts as missing, both for the title and for the hand-off source's title. A given title keeps
  // the caller's derived flag, while a hand-off title is marked as derived. The long row shows the
  // limit: the prefix "Hand-off of " takes 12 characters, 67 of the 100 x's remain and the
  // ellipsis is one more, which makes 80.
  const std::vector<Case> cases = {
      {"given title trimmed, its derived flag kept, prompt not looked at",
       [](auto& c) {
         c.title = "  Fix the bug  ";
         c.title_derived = true;
         c.prompt = "something else";
       },
       AgentStartTitle{"Fix the bug", true}},
      {"blank title falls back to the prompt",
       [](auto& c) {
         c.title = "   ";
         c.prompt = "\n  Refactor parser\nmore";
       },
       AgentStartTitle::FromPrompt("\n  Refactor parser\nmore")},
      {"hand-off when nothing else: its source's title",
       [](auto& c) { c.handoff = HandoffLaunch{.source = {.session_id = "0123456789abcdef", .title = "Fix the parser"}}; },
       AgentStartTitle{"Hand-off of Fix the parser", true}},
      {"a hand-off source without a title: the first 8 characters of its session id",
       [](auto& c) { c.handoff = HandoffLaunch{.source = {.session_id = "0123456789abcdef", .title = "  "}}; },
       AgentStartTitle{"Hand-off of 01234567", true}},
      {"a session id shorter than 8 characters is used whole",
       [](auto& c) { c.handoff = HandoffLaunch{.source = {.session_id = "abcde"}}; },
       AgentStartTitle{"Hand-off of abcde", true}},
      {"a long title is shortened",
       [](auto& c) { c.handoff = HandoffLaunch{.source = {.session_id = "s", .title = std::string(100, 'x')}}; },
       AgentStartTitle{"Hand-off of " + std::string(67, 'x') + "\u2026", true}},
      {"nothing at all", [](auto&) {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Starts with no title, prompt or hand-off, so the row without a change really has nothing to
    // draw on.
    LaunchAgentCommand command;
    c.change(command);
    EXPECT_EQ(StartTitleOf(command), c.title) << c.what;
  }
}

class LaunchChecksFilesTest : public testing_support::ScratchDirTest {
 protected:
  // Creates missing parents and then sets the exact mode, so the result does not depend on the
  // process umask. The stream is a temporary that closes at the end of its statement, so the text
  // is on disk before the mode changes.
  static void Write(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                     fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, perms);
  }
  // A file that cannot be opened reads as an empty string, so compare with non-empty text if its
  // existence matters.
  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Uses lstat, which describes a link itself rather than its target. The mask keeps the
  // permission and special bits and drops the file type.
  static mode_t Mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

TEST_F(LaunchChecksFilesTest, StillResolvesToItselfRefusesAnyLinkOnThePath) {
  const fs::path real = root_ / "real";
  fs::create_directories(real / "inner");
  fs::create_directory_symlink(real, root_ / "link");
  // The scratch root may itself lie behind a link, as temporary directories do on some systems.
  // Without the canonical form the check would then refuse even the real paths.
  const std::string canonical_root = fs::canonical(root_).string();
  EXPECT_TRUE(StillResolvesToItself(canonical_root + "/real/inner"));
  // A last part that does not exist yet is accepted, so a directory can be checked before it is
  // created.
  EXPECT_TRUE(StillResolvesToItself(canonical_root + "/real/not-yet"));
  EXPECT_FALSE(StillResolvesToItself(canonical_root + "/link"));
  // The last part is a real directory here; the link in the middle of the path is enough for a
  // refusal.
  EXPECT_FALSE(StillResolvesToItself(canonical_root + "/link/inner"));
}

TEST_F(LaunchChecksFilesTest, CaptureScopeOfTheProfileAsConfigJsonHoldsItNow) {
  const ConfigRoot config_root((root_ / "config").string());
  ProfileContext context;
  context.resolved.profile_name = "work";
  context.resolved.profile = Profile{};
  // Marks the effective profile with a path that config.json never contains, so a fallback to it
  // can be told from a profile read from disk.
  context.resolved.profile->excluded_paths = {"/effective"};

  // No file: readable, the daemon's effective profile.
  EXPECT_EQ(CurrentCaptureProfile(config_root, context), (CaptureProfile{context.resolved.profile, true}));

  // Saves a different profile under the same name, "work", while the context in memory stays as it
  // was.
  ASSERT_TRUE(ConfigMutator::Mutate(config_root, [](ProfileConfig config) {
    Profile work;
    work.allowed_paths = {"/projects"};
    config.profiles.Set("work", work);
    return config;
  }));
  const CaptureProfile fresh = CurrentCaptureProfile(config_root, context);
  // Guards the next check, which dereferences the optional profile.
  ASSERT_TRUE(fresh.readable && fresh.profile);
  EXPECT_EQ(fresh.profile->allowed_paths, std::vector<std::string>{"/projects"});

  // A file that exists but cannot be parsed gives no profile and readable false. It must not fall
  // back to the effective profile as a missing file does, or exclusions the user saved would be
  // dropped unnoticed.
  Write(root_ / "config" / "config.json", "{ not json");
  EXPECT_EQ(CurrentCaptureProfile(config_root, context), (CaptureProfile{std::nullopt, false}));

  Profile empty;
  // A missing profile and one without any rules are treated alike: nothing is configured, so no
  // directory is out of scope.
  EXPECT_FALSE(AgentCaptureScope::Configured(nullptr));
  EXPECT_FALSE(AgentCaptureScope::Configured(&empty));
  EXPECT_FALSE(AgentCaptureScope::IsOutOfScope("/anywhere", &empty, "/home/u", config_root, std::nullopt));

  Profile scoped;
  const std::string allowed = (root_ / "allowed").string();
  scoped.allowed_paths = {allowed};
  // The excluded directory lies inside the allowed one, which makes the two rules compete. The
  // exclusion wins for "secret", and the rest of the allowed tree stays in scope.
  scoped.excluded_paths = {allowed + "/secret"};
  fs::create_directories(root_ / "allowed" / "secret");
  EXPECT_TRUE(AgentCaptureScope::Configured(&scoped));
  EXPECT_FALSE(AgentCaptureScope::IsOutOfScope(allowed, &scoped, "/home/u", config_root, std::nullopt));
  EXPECT_TRUE(AgentCaptureScope::IsOutOfScope(allowed + "/secret", &scoped, "/home/u", config_root, std::nullopt));
  // No rule names this path. Once an allow list has entries, whatever it does not cover is out of
  // scope.
  EXPECT_TRUE(AgentCaptureScope::IsOutOfScope((root_ / "elsewhere").string(), &scoped, "/home/u", config_root,
                                              std::nullopt));

  testing_support::GitSandbox git;
  const fs::path repo = git.InitRepo("repo");
  // The repository rules need an owner and name, which come from the address of the origin remote.
  // The directory name "repo" appears in neither rule.
  git.Git(repo, {"remote", "add", "origin", "https://github.com/acme/widgets.git"});
  Profile repos;
  repos.excluded_repos = {"acme/widgets"};
  EXPECT_TRUE(AgentCaptureScope::IsOutOfScope(repo.string(), &repos, "/home/u", config_root, std::nullopt));
  // An exclusion that names another repository leaves this one in scope, as there is no allow list
  // yet.
  repos.excluded_repos = {"acme/other"};
  EXPECT_FALSE(AgentCaptureScope::IsOutOfScope(repo.string(), &repos, "/home/u", config_root, std::nullopt));
  // The allow list now names just the other repository, so this one falls out of scope without
  // being excluded itself.
  repos.allowed_repos = {"acme/other"};
  EXPECT_TRUE(AgentCaptureScope::IsOutOfScope(repo.string(), &repos, "/home/u", config_root, std::nullopt));
}

TEST_F(LaunchChecksFilesTest, CheckoutOfEachWorkMode) {
  testing_support::GitSandbox git;
  const fs::path repo = git.InitRepo("main");
  // Starting below the top level shows that Resolve climbs to the repository root; "sub" appears
  // in none of the expected results.
  fs::create_directories(repo / "sub");
  const std::string root = repo.string();
  struct Case {
    WorkLocation work;
    std::optional<std::string> snapshot;
    bool borrowed_source;
    AgentCheckout checkout;
  };
  // The first value is the repository root in each row, and the second is the directory the agent
  // works in. A borrowed directory works at the root and ignores "/wt/path". An owned worktree
  // uses "/wt/path" unless a snapshot is given, which then takes its place. The third value is
  // empty for an owned worktree, except when its source was borrowed: then it is the root again.
  const std::vector<Case> cases = {
      {WorkLocation::kBorrowedCwd, std::nullopt, false, {root, root, root}},
      {WorkLocation::kOwnedWorktree, std::nullopt, false, {root, "/wt/path", std::nullopt}},
      {WorkLocation::kOwnedWorktree, "/snap", false, {root, "/snap", std::nullopt}},
      {WorkLocation::kOwnedWorktree, "/snap", true, {root, "/snap", root}},
      {WorkLocation::kInPlace, std::nullopt, false, {root, "/wt/path", root}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentCheckout::Resolve((repo / "sub").string(), c.snapshot, "/wt/path", c.work, c.borrowed_source),
              c.checkout)
        << static_cast<int>(c.work);
  }
}

TEST_F(LaunchChecksFilesTest, OverlayCopiesOnlyWhatIsMissingAndNeverFollowsLinks) {
  const fs::path source = root_ / "vendor";
  const fs::path target = root_ / "agent" / "vendor";
  // Readable by group and others at the source (0644), which the copy must not keep: it is
  // expected as 0600.
  Write(source / "auth.json", "token", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
  // Starts as 0740 and should arrive as 0700: the group loses its access, but the owner's execute
  // bit has to survive or the hook could not run.
  Write(source / "bin" / "hook.sh", "#!/bin/sh\n", fs::perms::owner_all | fs::perms::group_read);
  Write(source / "settings.json", "vendor's");
  // The .git entry makes "repo" a checkout, so the whole directory is left out, including the
  // ordinary file beside it. Its parent "plugins" is still created.
  Write(source / "plugins" / "repo" / ".git" / "HEAD", "ref");
  Write(source / "plugins" / "repo" / "file", "x");
  Write(root_ / "outside" / "secret", "outside");
  // One link to a file and one to a directory, both leading out of the source. Neither may appear
  // in the target, as a link or as a copy of what it points to.
  fs::create_symlink(root_ / "outside" / "secret", source / "linked-file");
  fs::create_directory_symlink(root_ / "outside", source / "linked-dir");
  // Written before the overlay runs, so the same name exists on both sides with different text.
  Write(target / "settings.json", "agent's own");

  ASSERT_TRUE(FileSystemOverlay::OverlayDirectory(source.string(), target.string()));
  EXPECT_EQ(Read(target / "auth.json"), "token");
  EXPECT_EQ(Mode(target / "auth.json"), 0600u) << "a copied file is owner-only";
  EXPECT_EQ(Mode(target / "bin" / "hook.sh"), 0700u);
  EXPECT_EQ(Mode(target / "bin"), 0700u);
  EXPECT_EQ(Read(target / "settings.json"), "agent's own") << "an existing target file wins";
  EXPECT_FALSE(fs::exists(target / "plugins" / "repo")) << "a checkout inside is not merged";
  EXPECT_TRUE(fs::exists(target / "plugins"));
  // Asks about the entry itself. A plain exists would follow a link, and a copied link with a
  // missing target would pass as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "linked-file")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "linked-dir")));

  // A second pass changes nothing and fails on nothing.
  ASSERT_TRUE(FileSystemOverlay::OverlayDirectory(source.string(), target.string()));

  // A link planted in the target where a directory belongs is refused, not followed.
  const fs::path planted = root_ / "planted";
  Write(source / "deep" / "token", "t");
  fs::create_directory_symlink(root_ / "outside", planted);
  fs::create_directories(root_ / "agent2");
  // The source has a real directory "deep" holding "token". If the overlay followed this link, the
  // token would be written to "outside/token".
  fs::create_directory_symlink(root_ / "outside", root_ / "agent2" / "deep");
  // The refusal makes the whole call return false, so the caller learns that the target is
  // incomplete.
  EXPECT_FALSE(FileSystemOverlay::OverlayDirectory(source.string(), (root_ / "agent2").string()));
  EXPECT_FALSE(fs::exists(root_ / "outside" / "token"));
  // A missing source is a failure too, not an empty overlay that succeeds.
  EXPECT_FALSE(FileSystemOverlay::OverlayDirectory((root_ / "missing").string(), (root_ / "agent3").string()));
}

}  // namespace
}  // namespace drav
