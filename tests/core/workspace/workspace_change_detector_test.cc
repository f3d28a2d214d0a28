/*
 * Checks which file changes are found between two snapshots of a git repository. Most of the work
 * runs against real repositories in a sandbox: prepare the tree, take a snapshot, do some work,
 * take another, then hand both to the detector. Its answer draws on two sources, the status
 * entries that differ between the snapshots and a walk over the history added in between, so work
 * that was committed or stashed is still found. The rules for single status entries, and the
 * choice between conflicting hints, are tested directly through static functions. The run cutoff
 * at the end needs no repository.
 */
#include "core/workspace/workspace_change_detector.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "core/process/process_runner.h"
#include "core/workspace/workspace_snapshotter.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::GitSandbox;
using testing_support::RunAwaitable;
using Changes = std::vector<WorkspaceChange>;

// The before step runs ahead of the first snapshot and must not show up in the result; the during
// step runs between the two. The expected changes are compared as a vector, so their order matters
// too.
struct DetectionCase {
  std::string name;
  std::function<void(const GitSandbox&, const fs::path&)> before;
  std::function<void(const GitSandbox&, const fs::path&)> during;
  Changes expected;
};

// Staging with -A takes in new, changed and removed files alike, so callers only have to touch the
// working tree first.
void Commit(const GitSandbox& git, const fs::path& repo, const std::string& message) {
  git.Git(repo, {"add", "-A"});
  git.Git(repo, {"commit", "-q", "-m", message});
}

auto Nothing = [](const GitSandbox&, const fs::path&) {};

// Members are initialized in the order they are declared, and each one from git_ on is built from
// those above it. Reordering them would pass on objects that are not yet constructed.
class WorkspaceChangeDetectorTest : public ::testing::Test {
 protected:
  WorkspaceSnapshot Take(const fs::path& repo) {
    return RunAwaitable(snapshotter_.TakeAsync(repo.string(), std::chrono::seconds(30))).value();
  }
  WorkspaceDetection Detect(const fs::path& repo, const WorkspaceSnapshot& before, const WorkspaceSnapshot& after) {
    return RunAwaitable(detector_.DetectAsync(repo.string(), before, after, std::chrono::seconds(30)));
  }

  GitSandbox sandbox_;
  testing_support::ManualClock clock_;
  ProcessRunner processes_;
  GitRunner git_{processes_, clock_};
  WorkspaceGit workspace_git_{git_};
  WorkspaceSnapshotter snapshotter_{workspace_git_};
  WorkspaceChangeDetector detector_{workspace_git_};
};

TEST_F(WorkspaceChangeDetectorTest, ChangesOfARealRepositoryAcrossASpan) {
  const std::vector<DetectionCase> cases{
      {"edited, not committed",
       [](auto& g, auto& r) { g.WriteFile(r / "README", "one\n"); },
       [](auto& g, auto& r) { g.WriteFile(r / "README", "two\n"); },
       {{"README", "edit"}}},
      {"edited then restored",
       Nothing,
       [](auto& g, auto& r) {
         // The last write puts back the committed content, so README is unchanged in both
         // snapshots. Only the end states are compared; an edit undone within the span leaves no
         // trace.
         g.WriteFile(r / "README", "other\n");
         g.WriteFile(r / "README", "hello\n");
       },
       {}},
      {"created, untracked", Nothing, [](auto& g, auto& r) { g.WriteFile(r / "n.txt", "n"); }, {{"n.txt", "create"}}},
      {"created and committed",
       Nothing,
       [](auto& g, auto& r) {
         // After the commit the status is clean at both ends, so the creation can only be learned
         // from the history walk.
         g.WriteFile(r / "c.txt", "c");
         Commit(g, r, "c");
       },
       {{"c.txt", "create"}}},
      {"deleted and committed",
       Nothing,
       [](auto& g, auto& r) {
         fs::remove(r / "README");
         Commit(g, r, "rm");
       },
       {{"README", "delete"}}},
      {"modified and committed",
       Nothing,
       [](auto& g, auto& r) {
         g.WriteFile(r / "README", "more\n");
         Commit(g, r, "m");
       },
       {{"README", "edit"}}},
      {"renamed and committed",
       [](auto& g, auto& r) {
         // Committed before the first snapshot, so that only the rename falls inside the span.
         g.WriteFile(r / "old.txt", "a long enough text to be found as a rename\n");
         Commit(g, r, "old");
       },
       [](auto& g, auto& r) {
         // git mv stages the rename itself, hence the plain commit. The new path is reported as an
         // edit, not as a create, and the old one as a delete.
         g.Git(r, {"mv", "old.txt", "new.txt"});
         g.Git(r, {"commit", "-q", "-m", "mv"});
       },
       {{"new.txt", "edit"}, {"old.txt", "delete"}}},
      {"stashed with untracked files",
       Nothing,
       [](auto& g, auto& r) {
         // The stash takes both files out of the working tree, leaving the status clean. They are
         // still reported, including u.txt, which is no longer on disk and which git records only
         // because of -u.
         g.WriteFile(r / "README", "stashed\n");
         g.WriteFile(r / "u.txt", "u");
         g.Git(r, {"stash", "-q", "-u"});
       },
       {{"README", "edit"}, {"u.txt", "create"}}},
      {"checkout entries are not commits",
       [](auto& g, auto& r) {
         g.Git(r, {"branch", "side"});
       },
       [](auto& g, auto& r) {
         // HEAD moves to the other branch and back, which adds entries to the reflog but no
         // commits. Neither entry may be taken for new work.
         g.Git(r, {"checkout", "-q", "side"});
         g.Git(r, {"checkout", "-q", "-"});
       },
       {}},
      {"byte order",
       Nothing,
       [](auto& g, auto& r) {
         // Written out of order on purpose. Upper case sorts before lower case by byte value, so B
         // (0x42) comes before a/b (0x61) and b (0x62). Having both b and B needs a case-sensitive
         // file system. The files under a/ must be listed singly, not as one untracked directory.
         g.WriteFile(r / "a/c", "1");
         g.WriteFile(r / "a/b", "1");
         g.WriteFile(r / "b", "1");
         g.WriteFile(r / "B", "1");
       },
       {{"B", "create"}, {"a/b", "create"}, {"a/c", "create"}, {"b", "create"}}},
  };
  int n = 0;
  for (const DetectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh repository, so neither files nor history carry over from the one
    // before.
    const fs::path repo = sandbox_.InitRepo("repo" + std::to_string(n++));
    c.before(sandbox_, repo);
    const WorkspaceSnapshot before = Take(repo);
    c.during(sandbox_, repo);
    const WorkspaceDetection detection = Detect(repo, before, Take(repo));
    EXPECT_EQ(detection.changes, c.expected);
    EXPECT_FALSE(detection.truncated);
  }
}

TEST_F(WorkspaceChangeDetectorTest, HistoryBeyondTheLimitIsTruncated) {
  const fs::path repo = sandbox_.InitRepo("repo");
  const WorkspaceSnapshot before = Take(repo);
  for (int i = 0; i < 3; ++i) {
    sandbox_.WriteFile(repo / ("c" + std::to_string(i)), "x");
    Commit(sandbox_, repo, "c");
  }
  WorkspaceBounds bounds;
  // Three commits against a limit of two: c0, the oldest, falls outside the walk and is missing
  // from the result, which the truncated flag makes known.
  bounds.history_entries = 2;
  const WorkspaceChangeDetector limited(workspace_git_, bounds);
  const WorkspaceDetection detection =
      RunAwaitable(limited.DetectAsync(repo.string(), before, Take(repo), std::chrono::seconds(30)));
  // The newest two commits are walked.
  EXPECT_EQ(detection.changes, (Changes{{"c1", "create"}, {"c2", "create"}}));
  EXPECT_TRUE(detection.truncated);

  // A spent budget makes the walk time out: only the status hints stand.
  const WorkspaceDetection late =
      RunAwaitable(detector_.DetectAsync(repo.string(), before, Take(repo), std::chrono::nanoseconds::zero()));
  // All the work was committed, so the status is clean at both ends and offers no hints. The empty
  // list does not mean that nothing changed; only the truncated flag tells the two apart.
  EXPECT_EQ(late.changes, Changes{});
  EXPECT_TRUE(late.truncated);
}

TEST_F(WorkspaceChangeDetectorTest, StatusHintsByEntries) {
  const fs::path repo = sandbox_.InitRepo("repo");  // holds README only
  // An absent entry means that git status did not list the path at that end. The hints hold a set
  // of kinds per path, since one path may collect several; Resolve then picks one.
  struct Case {
    std::string name;
    std::string path;
    std::optional<WorkspaceEntry> before;
    std::optional<WorkspaceEntry> after;
    WorkspaceChangeDetector::Hints expected;
  };
  const std::vector<Case> cases{
      {"same code, stamps differ",
       "README",
       WorkspaceEntry{" M", {}, "h1"},
       WorkspaceEntry{" M", {}, "h2"},
       {{"README", {"edit"}}}},
      {"same code, stamp missing before", "README", WorkspaceEntry{" M", {}, {}}, WorkspaceEntry{" M", {}, "h2"}, {}},
      {"copy: the source gets nothing", "copy", {}, WorkspaceEntry{"C ", "README", "h"}, {{"copy", {"create"}}}},
      {"rename", "new", {}, WorkspaceEntry{"R ", "old", "h"}, {{"new", {"edit"}}, {"old", {"delete"}}}},
      {"tracked code shows up", "README", {}, WorkspaceEntry{" M", {}, "h"}, {{"README", {"edit"}}}},
      {"added code shows up", "x", {}, WorkspaceEntry{"A ", {}, "h"}, {{"x", {"create"}}}},
      {"now deleted", "README", WorkspaceEntry{" M", {}, "h"}, WorkspaceEntry{" D", {}, {}}, {{"README", {"delete"}}}},
      {"was deleted, back",
       "README",
       WorkspaceEntry{" D", {}, {}},
       WorkspaceEntry{" M", {}, "h"},
       {{"README", {"create"}}}},
      {"left status, gone from disk", "gone", WorkspaceEntry{"??", {}, "h"}, {}, {{"gone", {"delete"}}}},
      {"left status, tracked, on disk", "README", WorkspaceEntry{" M", {}, "h"}, {}, {{"README", {"edit"}}}},
      {"left status, was new, on disk", "README", WorkspaceEntry{"??", {}, "h"}, {}, {{"README", {"create"}}}},
      {"outside the repository", "../x", {}, WorkspaceEntry{"??", {}, "h"}, {}},
      {"rename from outside", "in", {}, WorkspaceEntry{"R ", "/etc/x", "h"}, {{"in", {"edit"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceChangeDetector::Hints hints;
    // The optionals are turned into pointers, with null standing for "not in the status at this
    // end".
    WorkspaceChangeDetector::StatusHints(repo.string(), c.path, c.before ? &*c.before : nullptr,
                                         c.after ? &*c.after : nullptr, hints);
    EXPECT_EQ(hints, c.expected);
  }
  // The disk settles conflicting hints. README exists, so delete plus create ends as a create, and
  // a lone delete becomes an edit because the file is evidently there. The same pair for a missing
  // file ends as a delete.
  EXPECT_EQ(WorkspaceChangeDetector::Resolve(repo.string(), "README", {"delete", "create"}), "create");
  EXPECT_EQ(WorkspaceChangeDetector::Resolve(repo.string(), "README", {"delete"}), "edit");
  EXPECT_EQ(WorkspaceChangeDetector::Resolve(repo.string(), "gone", {"delete", "create"}), "delete");
}

TEST(WorkspaceRunCutoffTest, CoversByRunElseByTime) {
  const json::DateTimeOffset at = json::DateTimeOffset::FromUnixNanos(1'798'617'600'000'000'000);
  WorkspaceSpan of_r{.opened_at = at, .run = WorkspaceRun{"r"}};
  WorkspaceSpan of_s{.opened_at = at, .run = WorkspaceRun{"s"}};
  // One tick after the cutoff time, the smallest possible step, to show that the limit itself is
  // included and anything past it is not.
  WorkspaceSpan later{.opened_at = json::DateTimeOffset{at.utc_ticks + 1}};
  // The time lies 100 ticks before the spans open, so going by time would exclude them both. That
  // the span of run "r" is covered shows that a matching run id outweighs the time.
  const WorkspaceRunCutoff by_run{"r", json::DateTimeOffset{at.utc_ticks - 100}};
  EXPECT_TRUE(by_run.Covers(of_r));
  EXPECT_FALSE(by_run.Covers(of_s));
  // With no run in the cutoff, the span's own run is ignored and only its opening time counts.
  const WorkspaceRunCutoff by_time{std::nullopt, at};
  EXPECT_TRUE(by_time.Covers(of_s));
  EXPECT_FALSE(by_time.Covers(later));
  // A cutoff with neither run nor time sets no limit, so even the later span is covered.
  EXPECT_TRUE(WorkspaceRunCutoff{}.Covers(later));
}

}  // namespace
}  // namespace drav
