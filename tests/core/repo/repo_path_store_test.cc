/*
 * Exercises a JSON list of repositories and their last use, on real files under a sandbox
 * directory. Tests either let the store write repos.json through Add or Save or plant bytes there
 * by hand, then look at it through Read, Fingerprint and the raw file. Read just classifies the
 * content; a corrupt target is renamed aside by the next Add, which then starts a new list. A
 * manual clock supplies the time, so expected timestamps and file names can be fixed texts.
 */
#include "core/repo/repo_path_store.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/captured_log.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::GitSandbox;
using testing_support::ManualClock;
using Status = RepoPathStore::ReadStatus;

class RepoPathStoreTest : public ::testing::Test {
 protected:
  // Sets the time to 05:00 UTC on 4 March 2025, which shows up as 2025-03-04T05:00:00 in last_used
  // and as 20250304050000 in the names CorruptFiles looks for. A test that moves the clock first
  // cannot use that helper.
  RepoPathStoreTest() : clock_(std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{5}) {}

  fs::path ConfigDir() const { return sandbox_.root() / "cfg"; }
  std::vector<fs::path> CorruptFiles() const {
    std::vector<fs::path> found;
    // The iterator throws when the directory does not exist, so something must have been written
    // there first.
    for (const auto& entry : fs::directory_iterator(ConfigDir())) {
      if (entry.path().filename().string().starts_with("repos.json.corrupt-20250304050000-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  GitSandbox sandbox_;
  ManualClock clock_;
  // Declared last because its initializer uses sandbox_ and clock_.
  RepoPathStore store_{ConfigRoot((sandbox_.root() / "cfg").string()), clock_, Logger("drav.Repo.RepoPathStore")};
};

TEST_F(RepoPathStoreTest, FirstAddCreatesTheFile) {
  // A missing file reads as an empty list, whereas corrupt content reads as no list at all, so
  // callers can tell the two apart.
  EXPECT_EQ(store_.Read(), (RepoPathStore::ReadResult{Status::kMissing, std::vector<RepoEntry>{}}));
  EXPECT_EQ(store_.Fingerprint(), std::nullopt);
  fs::path repo = sandbox_.InitRepo("widgets");

  // The closing slash is not stored, as the path compared below shows.
  ASSERT_TRUE(store_.Add(repo.string() + "/"));
  std::string text = sandbox_.ReadFile(ConfigDir() / "repos.json");
  // Compact, both members in order; the offset's "+" is escaped as the contract's writer chooses.
  EXPECT_TRUE(text.starts_with("[{\"path\":\"" + repo.string() + "\",\"last_used\":\"2025-03-04T05:00:00")) << text;
  EXPECT_TRUE(text.ends_with("00:00\"}]")) << text;
  auto read = store_.Read();
  EXPECT_EQ(read.status, Status::kOk);
  ASSERT_EQ(read.entries->size(), 1u);
  EXPECT_EQ(read.entries->front().path, repo.string());
}

std::vector<std::string> Temporaries(const fs::path& directory) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().ends_with(".tmp")) found.push_back(entry.path().filename().string());
  }
  return found;
}

TEST_F(RepoPathStoreTest, SavesCreateTheDirectoryAndLeaveAnOwnerOnlyFileAndNoTemporary) {
  RepoPathStore fresh{ConfigRoot((sandbox_.root() / "deep" / "cfg").string()), clock_, Logger("drav.Repo.RepoPathStore")};
  // Neither deep nor deep/cfg has been made by this test, so Save has to create both levels.
  ASSERT_TRUE(fresh.Save({}));
  EXPECT_EQ(sandbox_.ReadFile(fresh.path()), "[]");

  sandbox_.WriteFile(ConfigDir() / "repos.json", "[]");
  // A file readable by others is planted first, so that 0600 afterwards shows the old mode is not
  // carried over.
  fs::permissions(ConfigDir() / "repos.json", fs::perms(0644));
  ASSERT_TRUE(store_.Add(sandbox_.InitRepo("widgets").string()));
  EXPECT_EQ(fs::status(ConfigDir() / "repos.json").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_TRUE(Temporaries(ConfigDir()).empty());
}

TEST_F(RepoPathStoreTest, AFailedSaveLeavesTheTargetAndNoTemporary) {
  fs::create_directories(ConfigDir() / "repos.json" / "inside");  // a rename over it fails
  // Save is called directly because Add would set the directory aside first and then succeed.
  auto saved = store_.Save({RepoEntry{"/a", *json::DateTimeOffset::Parse("2025-01-01T00:00:00Z")}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, ErrorReason::kIo);
  EXPECT_TRUE(fs::is_directory(ConfigDir() / "repos.json" / "inside"));
  EXPECT_TRUE(Temporaries(ConfigDir()).empty());
}

TEST_F(RepoPathStoreTest, AddingAgainMovesToFrontAndKeepsStoredPath) {
  fs::path first = sandbox_.InitRepo("first");
  fs::path second = sandbox_.InitRepo("second");
  ASSERT_TRUE(store_.Add(first.string()));
  // Without these steps the entries would share one last_used, and the times would not tell which
  // was used last.
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(store_.Add(second.string()));
  clock_.Advance(std::chrono::minutes(1));
  fs::path worktree = sandbox_.root() / "wt";
  sandbox_.Git(first, {"worktree", "add", "-q", "--detach", worktree.string()});
  ASSERT_TRUE(store_.Add(worktree.string()));  // counts as the first repository

  boost::asio::io_context io;
  auto paths = boost::asio::co_spawn(io, store_.GetSortedPathsAsync(), boost::asio::use_future);
  // co_spawn just queues the coroutine; it runs inside io.run() on this thread, so paths.get() has
  // to come after, or it would wait for ever.
  io.run();
  EXPECT_EQ(paths.get(), (std::vector<std::string>{first.string(), second.string()}));
  std::string text = sandbox_.ReadFile(ConfigDir() / "repos.json");
  EXPECT_LT(text.find(first.string()), text.find(second.string()));
}

TEST_F(RepoPathStoreTest, CollapsesEntriesOfOneRepository) {
  fs::path repo = sandbox_.InitRepo("widgets");
  fs::path worktree = sandbox_.root() / "wt";
  sandbox_.Git(repo, {"worktree", "add", "-q", "--detach", worktree.string()});
  sandbox_.WriteFile(ConfigDir() / "repos.json",
                     "[{\"path\":\"" + repo.string() + "/\",\"last_used\":\"2025-01-01T00:00:00Z\"},"
                     "{\"path\":\"/Other/Case\",\"last_used\":\"2025-01-01T00:00:00Z\"},"
                     "{\"path\":\"/other/case\",\"last_used\":\"2025-01-01T00:00:00Z\"},"
                     "{\"path\":\"" + worktree.string() + "\",\"last_used\":\"2025-02-01T01:00:00+01:00\"}]");
  auto read = store_.Read();
  ASSERT_EQ(read.status, Status::kOk);
  ASSERT_EQ(read.entries->size(), 3u);  // letter case differs: separate on Linux
  // The first and fourth entries are one repository. The main checkout's path is kept, without its
  // slash, and the later time wins: 01:00 at +01:00 is midnight UTC on 1 February, after 1
  // January.
  EXPECT_EQ(read.entries->at(0).path, repo.string());
  EXPECT_EQ(read.entries->at(0).last_used, *json::DateTimeOffset::Parse("2025-02-01T01:00:00+01:00"));
}

TEST_F(RepoPathStoreTest, CorruptFileIsMovedAsideOnWrite) {
  // Each is invalid as a whole list: no content, a value that is no array, an element without
  // last_used, with a blank path or null, and an array left open. One bad element spoils the list.
  const char* cases[] = {
      "",
      "null",
      "{\"path\":\"/a\",\"last_used\":\"2025-01-01T00:00:00Z\"}",
      "[{\"path\":\"/a\"}]",
      "[{\"path\":\"  \",\"last_used\":\"2025-01-01T00:00:00Z\"}]",
      "[null]",
      "[{\"path\":\"/a\",\"last_used\":\"2025-01-01T00:00:00Z\"}",
  };
  fs::path repo = sandbox_.InitRepo("widgets");
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    sandbox_.WriteFile(ConfigDir() / "repos.json", content);
    EXPECT_EQ(store_.Read(), (RepoPathStore::ReadResult{Status::kCorrupt, std::nullopt}));
    ASSERT_TRUE(store_.Add(repo.string()));
    auto corrupt = CorruptFiles();
    ASSERT_EQ(corrupt.size(), 1u);
    EXPECT_EQ(sandbox_.ReadFile(corrupt.front()), content);
    // Cleared so that the next round again finds exactly one file set aside.
    fs::remove(corrupt.front());
    auto read = store_.Read();
    ASSERT_EQ(read.status, Status::kOk);
    EXPECT_EQ(read.entries->size(), 1u);
  }
}

// Every prefix of a file the store wrote reads as the whole list or as
// corrupt (never as part of the list); the next add moves those bytes aside
// and writes a whole file again.
TEST_F(RepoPathStoreTest, EveryTruncationReadsWholeOrCorruptAndTheNextAddRepairs) {
  fs::path first = sandbox_.InitRepo("first");
  fs::path second = sandbox_.InitRepo("second");
  ASSERT_TRUE(store_.Add(first.string()));
  ASSERT_TRUE(store_.Add(second.string()));
  const RepoPathStore::ReadResult stored = store_.Read();
  ASSERT_EQ(stored.status, Status::kOk);
  const std::string whole = sandbox_.ReadFile(ConfigDir() / "repos.json");
  // The length stops one short of the whole. The closing bracket is the last byte written, so no
  // shorter prefix is a finished array, and the empty prefix is corrupt too.
  for (size_t length = 0; length < whole.size(); ++length) {
    const std::string prefix = whole.substr(0, length);
    SCOPED_TRACE(prefix);
    sandbox_.WriteFile(ConfigDir() / "repos.json", prefix);
    ASSERT_EQ(store_.Read(), (RepoPathStore::ReadResult{Status::kCorrupt, std::nullopt}));
    ASSERT_TRUE(store_.Add(first.string()));
    auto corrupt = CorruptFiles();
    ASSERT_EQ(corrupt.size(), 1u);
    ASSERT_EQ(sandbox_.ReadFile(corrupt.front()), prefix);
    fs::remove(corrupt.front());
    auto read = store_.Read();
    ASSERT_EQ(read.status, Status::kOk);
    // One entry, not two: nothing of the torn list is carried over.
    ASSERT_EQ(read.entries->size(), 1u);
  }
  sandbox_.WriteFile(ConfigDir() / "repos.json", whole);
  EXPECT_EQ(store_.Read(), stored);
}

// A directory where the list belongs never reads: it is set aside like a
// torn file, with one warning naming both paths, and the list starts afresh.
TEST_F(RepoPathStoreTest, ADirectoryInPlaceOfTheFileIsSetAsideWithAWarning) {
  // Has to exist before the store acts, or the warning would not be captured.
  testing_support::CapturedLog log;
  fs::create_directories(ConfigDir() / "repos.json" / "inside");  // reads fail with EISDIR every time
  EXPECT_EQ(store_.Read(), (RepoPathStore::ReadResult{Status::kCorrupt, std::nullopt}));
  ASSERT_TRUE(store_.Add(sandbox_.root().string()));
  EXPECT_TRUE(fs::is_regular_file(ConfigDir() / "repos.json"));
  auto corrupt = CorruptFiles();
  ASSERT_EQ(corrupt.size(), 1u);
  // The directory is moved together with what it holds, not emptied or deleted.
  EXPECT_TRUE(fs::is_directory(corrupt.front() / "inside"));
  std::vector<std::string> warnings;
  for (const auto& entry : log.Entries()) {
    if (entry.level == LogLevel::kWarning) warnings.push_back(entry.text);
  }
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(log.Texts());
  EXPECT_NE(warnings[0].find((ConfigDir() / "repos.json").string()), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(corrupt.front().string()), std::string::npos) << warnings[0];
}

TEST_F(RepoPathStoreTest, FingerprintFollowsContent) {
  sandbox_.WriteFile(ConfigDir() / "repos.json", "[]");
  auto first = store_.Fingerprint();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->content_hash, "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  // The same empty list in JSON but other bytes, so the fingerprint changes; putting the old bytes
  // back restores it, although the file was written again.
  sandbox_.WriteFile(ConfigDir() / "repos.json", "[ ]");
  EXPECT_NE(store_.Fingerprint(), first);
  sandbox_.WriteFile(ConfigDir() / "repos.json", "[]");
  EXPECT_EQ(store_.Fingerprint(), first);
}

}  // namespace
}  // namespace drav
