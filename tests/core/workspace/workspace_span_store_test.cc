/*
 * Checks how ending a session turns open workspace spans into change requests in the spool. A test
 * writes span files, each with a snapshot of its repository, into the session directory, then
 * changes the repository and calls End. The store compares the state then with the recorded
 * snapshot, spools what changed and removes the span, and Spooled reads the result back. Other
 * tests cover when a span must stay for a later pass, the lock on the session directory, the size
 * limit on a request and the reading of damaged span files.
 */
#include "core/workspace/workspace_span_store.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/process/process_runner.h"
#include "core/workspace/workspace_span_lock.h"
#include "tests/support/flock_holder.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::RunAwaitable;

// 2026-12-30T08:00:00Z.
const std::chrono::system_clock::time_point kSpanNow{std::chrono::seconds(1798617600)};
constexpr std::string_view kSpanServer = "https://team.example";
constexpr std::string_view kSpanSession = "session-1";

// Written out, SpanGuid(9) is 5a000000-0000-0000-0000-000000000009, the form used in the
// hand-written span files below.
json::Guid SpanGuid(uint8_t last) {
  json::Guid id;
  id.bytes[0] = 0x5a;
  id.bytes[15] = last;
  return id;
}

// A file that cannot be opened reads as no text at all, so callers check that it exists where the
// difference matters.
std::string SpanFileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sandbox comes first because the configuration directory lies under its root, and the store
// comes last because it is built from the spool, the snapshotter and the clock.
class WorkspaceSpanStoreTest : public ::testing::Test {
 protected:
  WorkspaceSpanStoreTest() {
    // Lock retries move the clock at once; git's time limits stay armed.
    clock_.park_at_least = std::chrono::milliseconds(100);
    clock_.SetUtcNow(kSpanNow);
  }

  // Dereferenced without a check, which holds only while the session id is one that can name a
  // directory.
  fs::path SessionDir() const { return *store_.SessionDir(kSpanSession); }
  fs::path SpoolFile(uint8_t span) const {
    return fs::path(*spool_.SessionDir(kSpanSession)) / WorkspaceSpool::FileName(SpanGuid(span));
  }

  // A span over `repo` opened now, with a snapshot taken now.
  fs::path OpenSpan(const fs::path& repo, uint8_t span, std::optional<std::string> run = std::nullopt,
                    std::chrono::system_clock::time_point opened = kSpanNow) {
    // Later changes are measured against this snapshot, so a test must call this before it touches
    // the repository again.
    std::optional<WorkspaceSnapshot> snapshot =
        RunAwaitable(snapshotter_.TakeAsync(repo.string(), std::chrono::seconds(30)));
    WorkspaceSpan record{.span_id = SpanGuid(span),
                         .session_id = std::string(kSpanSession),
                         .repo_root = repo.string(),
                         .opened_at = json::DateTimeOffset::FromSystemTime(opened),
                         .snapshot = snapshot,
                         .run = run ? std::optional<WorkspaceRun>(WorkspaceRun{run}) : std::nullopt};
    // The file name is free: the spooled request is named after the id inside the record.
    return WriteSpan("span" + std::to_string(span) + ".json", *json::Write(record));
  }
  fs::path WriteSpan(const std::string& name, const std::string& text) {
    const fs::path path = SessionDir() / name;
    sandbox_.WriteFile(path, text);
    return path;
  }
  void End(std::optional<WorkspaceRunCutoff> cutoff = std::nullopt) {
    RunAwaitable(store_.EndSessionAsync(std::string(kSpanSession), std::chrono::seconds(3), cutoff));
  }
  // No value means that nothing was spooled. A file that is there but does not parse is not passed
  // off as missing.
  std::optional<WorkspaceChangesRequest> Spooled(uint8_t span) {
    if (!fs::exists(SpoolFile(span))) return std::nullopt;
    return json::Read<WorkspaceChangesRequest>(SpanFileText(SpoolFile(span))).value();
  }

  testing_support::GitSandbox sandbox_;
  testing_support::FakeTime clock_;
  ConfigRoot root_{(sandbox_.root() / "config").string()};
  ProcessRunner processes_;
  GitRunner git_{processes_, clock_};
  WorkspaceGit workspace_git_{git_};
  WorkspaceSnapshotter snapshotter_{workspace_git_};
  // Spool and span store are given the same root and server, but keep their files in separate
  // directories.
  WorkspaceSpool spool_{root_, kSpanServer, clock_, SystemAtomicWriteCalls()};
  WorkspaceSpanStore store_{WorkspaceSpanStore::SpansRoot(root_, kSpanServer), spool_, snapshotter_, clock_};
};

TEST_F(WorkspaceSpanStoreTest, ClosingASpanSpoolsCommitsStashesAndRenames) {
  const fs::path repo = sandbox_.InitRepo("repo");
  sandbox_.WriteFile(repo / "old name.txt", "a text long enough to be seen as a rename\n");
  sandbox_.WriteFile(repo / "stash-me", "1\n");
  sandbox_.Git(repo, {"add", "-A"});
  sandbox_.Git(repo, {"commit", "-q", "-m", "base"});
  OpenSpan(repo, 1);

  // Once committed, this file no longer shows in git status. It can be reported only because the
  // head has moved since the snapshot.
  sandbox_.WriteFile(repo / "src/created.cc", "int x;\n");
  sandbox_.Git(repo, {"add", "-A"});
  sandbox_.Git(repo, {"commit", "-q", "-m", "create"});
  sandbox_.WriteFile(repo / "stash-me", "2\n");
  // The stash puts the file back to its committed text, so the edit can be found only through the
  // stash. It must run before the rename and the README edit, which it would otherwise take along.
  sandbox_.Git(repo, {"stash", "-q"});
  sandbox_.Git(repo, {"mv", "old name.txt", "new name.txt"});
  sandbox_.WriteFile(repo / "README", "edited\n");
  End();

  const std::optional<WorkspaceChangesRequest> request = Spooled(1);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->session_id, kSpanSession);
  EXPECT_EQ(request->repo_root, repo.string());
  EXPECT_EQ(request->observed_at, json::DateTimeOffset::FromSystemTime(clock_.UtcNow()));
  // The changes are in byte order of their paths, which puts the capital R first. The rename is
  // reported as two changes, an edit of the new path and a deletion of the old one.
  EXPECT_EQ(request->changes, (std::vector<WorkspaceChange>{{"README", "edit"},
                                                            {"new name.txt", "edit"},
                                                            {"old name.txt", "delete"},
                                                            {"src/created.cc", "create"},
                                                            {"stash-me", "edit"}}));
  EXPECT_FALSE(request->truncated);
  // The last span gone, the session directory goes with it.
  EXPECT_FALSE(fs::exists(SessionDir()));
  EXPECT_FALSE(store_.Holds(kSpanSession, {}));
}

TEST_F(WorkspaceSpanStoreTest, SpansClosedWithoutAReport) {
  const fs::path repo = sandbox_.InitRepo("repo");
  const fs::path quiet = sandbox_.InitRepo("quiet");
  const fs::path removed = sandbox_.InitRepo("removed");
  // Opened 25 hours before the clock's time, so the span is closed without a report although its
  // repository does change below.
  OpenSpan(repo, 1, std::nullopt, kSpanNow - std::chrono::hours(25));
  OpenSpan(removed, 2);
  // With the whole directory gone there is nothing left to compare, so the span is dropped. Where
  // only .git is missing, as in the next test, it is kept.
  fs::remove_all(removed);
  OpenSpan(quiet, 3);
  sandbox_.WriteFile(repo / "README", "changed\n");  // span 1's, but too old to report
  WriteSpan("torn.json", "{\"spanId\":");
  WriteSpan("no-snapshot.json", "{\"spanId\":\"5a000000-0000-0000-0000-000000000009\",\"repoRoot\":\"/\"}");
  // This record is complete but for its root, which is relative and so names no definite
  // directory.
  WriteSpan("relative.json",
            "{\"spanId\":\"5a000000-0000-0000-0000-00000000000a\",\"repoRoot\":\"repo\","
            "\"openedAt\":\"2026-12-30T08:00:00+00:00\",\"snapshot\":{\"head\":\"unborn\",\"entries\":{}}}");
  // The status code here has one character where git's codes have two, so the entry cannot be
  // interpreted.
  WriteSpan("short-code.json",
            "{\"spanId\":\"5a000000-0000-0000-0000-00000000000b\",\"repoRoot\":\"" + quiet.string() +
                "\",\"openedAt\":\"2026-12-30T08:00:00+00:00\",\"snapshot\":{\"head\":\"unborn\",\"entries\":{\"x\":"
                "{\"code\":\"M\"}}}}");
  // The question has to come before End, which removes these files. A file that cannot be read may
  // belong to the run asked about, so the answer is yes.
  EXPECT_TRUE(store_.Holds(kSpanSession, WorkspaceRunCutoff{"no such run", std::nullopt}));  // unreadable: held
  End();
  EXPECT_FALSE(fs::exists(*spool_.SessionDir(kSpanSession)));
  EXPECT_FALSE(fs::exists(SessionDir()));
}

TEST_F(WorkspaceSpanStoreTest, FailedSnapshotKeepsTheSpanForALaterPass) {
  const fs::path repo = sandbox_.InitRepo("repo");
  const fs::path span = OpenSpan(repo, 1);
  fs::remove_all(repo / ".git");  // git status now fails there
  End();
  EXPECT_TRUE(fs::exists(span));
  EXPECT_TRUE(store_.Holds(kSpanSession, {}));
  EXPECT_FALSE(Spooled(1));
}

TEST_F(WorkspaceSpanStoreTest, CutoffClosesOnlyItsRun) {
  const fs::path repo = sandbox_.InitRepo("repo");
  OpenSpan(repo, 1, "r");
  // Both spans watch the same repository and see the same new file, so only the run decides which
  // of them is closed.
  const fs::path other = OpenSpan(repo, 2, "s");
  sandbox_.WriteFile(repo / "made.txt", "m");
  const WorkspaceRunCutoff cutoff{"r", std::nullopt};
  End(cutoff);
  ASSERT_TRUE(Spooled(1));
  EXPECT_EQ(Spooled(1)->changes, (std::vector<WorkspaceChange>{{"made.txt", "create"}}));
  EXPECT_FALSE(Spooled(2));
  EXPECT_TRUE(fs::exists(other));
  // The answer depends on the run: the session directory still holds the other span, but nothing
  // for this cutoff.
  EXPECT_FALSE(store_.Holds(kSpanSession, cutoff));
  EXPECT_TRUE(store_.Holds(kSpanSession, WorkspaceRunCutoff{"s", std::nullopt}));
}

TEST_F(WorkspaceSpanStoreTest, AlreadySpooledSpanIsNotWrittenAgain) {
  const fs::path repo = sandbox_.InitRepo("repo");
  OpenSpan(repo, 1);
  sandbox_.WriteFile(repo / "made.txt", "m");
  // The change list is empty on purpose. A fresh report would name made.txt, so finding this
  // request unchanged proves that the file was left alone. The span itself is still removed, as
  // its report is already in the spool.
  WorkspaceChangesRequest earlier{
      .session_id = std::string(kSpanSession), .span_id = SpanGuid(1), .changes = std::vector<WorkspaceChange>{}};
  ASSERT_TRUE(spool_.Write(earlier));
  End();
  EXPECT_EQ(Spooled(1), earlier);
  EXPECT_FALSE(fs::exists(SessionDir()));
}

TEST_F(WorkspaceSpanStoreTest, HeldLockLeavesEverythingInPlace) {
  const fs::path repo = sandbox_.InitRepo("repo");
  const fs::path span = OpenSpan(repo, 1);
  sandbox_.WriteFile(repo / "made.txt", "m");
  {
    // The lock is released at the end of this block. The End inside it gives up without touching
    // the span, and the one after it finds the same span and reports it.
    testing_support::FlockHolder holder((SessionDir() / ".lock").string());
    End();
    EXPECT_TRUE(fs::exists(span));
    EXPECT_FALSE(Spooled(1));
  }
  End();
  EXPECT_TRUE(Spooled(1));
  EXPECT_FALSE(fs::exists(span));
}

TEST_F(WorkspaceSpanStoreTest, RetiredLockIsReplacedAtOnce) {
  fs::create_directories(SessionDir());
  // A lock file holding this byte counts as retired, so it must not be waited for or taken as the
  // lock.
  sandbox_.WriteFile(SessionDir() / ".lock", "\x01");
  EXPECT_TRUE(WorkspaceSpanLock::IsRetired((SessionDir() / ".lock").string()));
  const auto started = clock_.SteadyNow();
  std::optional<WorkspaceSpanLock> lock =
      RunAwaitable(WorkspaceSpanLock::TryAcquireAsync(SessionDir().string(), std::chrono::seconds(1), clock_));
  ASSERT_TRUE(lock.has_value());
  // Waits show up on the fake clock, so this bound tells replacing the file apart from waiting for
  // it.
  EXPECT_LE(clock_.SteadyNow() - started, std::chrono::milliseconds(20));
  EXPECT_FALSE(WorkspaceSpanLock::IsRetired((SessionDir() / ".lock").string()));
  // A file left in the directory shows that RemoveSession deletes the directory with its contents,
  // not just an empty one.
  sandbox_.WriteFile(SessionDir() / "a.json", "{}");
  lock->RemoveSession();
  EXPECT_FALSE(fs::exists(SessionDir()));
}

TEST_F(WorkspaceSpanStoreTest, FitShrinksARequestToTheEventBound) {
  WorkspaceDetection detection;
  // A path is 39 + 240 + 6 = 285 bytes, and the JSON around it adds 32. That makes about 3,170,000
  // bytes in all, just over the 3,145,728 asserted below.
  for (int i = 0; i < 10000; ++i) {
    detection.changes.push_back(
        {"some/rather/long/path/to/a/file/number/" + std::string(240, 'p') + std::to_string(100000 + i), "edit"});
  }
  WorkspaceSpan span{.span_id = SpanGuid(1), .session_id = std::string(kSpanSession), .repo_root = "/r"};
  WorkspaceChangesRequest whole{.changes = detection.changes};
  ASSERT_GT(WorkspaceSpanStore::Size(whole), 3 << 20);
  const WorkspaceChangesRequest fitted = store_.Fit(span, detection);
  EXPECT_LE(WorkspaceSpanStore::Size(fitted), 1 << 20);
  // The lower bound, 838,860 bytes, catches a fit that drops far more changes than it needs to.
  EXPECT_GT(WorkspaceSpanStore::Size(fitted), (1 << 20) * 8 / 10);
  EXPECT_TRUE(fitted.truncated);
  EXPECT_EQ(fitted.changes->front(), detection.changes.front());
}

TEST_F(WorkspaceSpanStoreTest, SpanReaderSurvivesEveryTruncation) {
  const fs::path repo = sandbox_.InitRepo("repo");
  sandbox_.WriteFile(repo / "x", "x");
  const std::string text = SpanFileText(OpenSpan(repo, 1, "r"));
  ASSERT_TRUE(WorkspaceSpanStore::ReadSpan((SessionDir() / "span1.json").string()).has_value());
  // The loop stops one short of the full text, which was read successfully above. It relies on the
  // text ending with its closing brace: after a trailing newline the longest prefix would still be
  // a whole record.
  for (size_t n = 0; n < text.size(); ++n) {
    const fs::path path = WriteSpan("cut.json", text.substr(0, n));
    EXPECT_FALSE(WorkspaceSpanStore::ReadSpan(path.string()).has_value()) << n;
  }
}

}  // namespace
}  // namespace drav
