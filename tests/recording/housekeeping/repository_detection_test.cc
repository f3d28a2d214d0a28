// Repository detection against the real git in temporary repositories, with
// a stand-in gh: the payload, the hour-long cache and its schema rules, the
// remote-less identity and the budget.

#include "recording/housekeeping/repository_detection.h"

#include <sys/stat.h>

#include "core/http/server_version_store.h"
#include "tests/recording/housekeeping/housekeeping_test_fixture.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Forwards to the daemon's runner and keeps each question.
class LoggingRunner final : public CommandRunner {
 public:
  // Keeps a reference only, so the wrapped runner must outlive this object.
  explicit LoggingRunner(CommandRunner& inner) : inner_(inner) {}
  boost::asio::awaitable<std::optional<std::string>> RunAsync(std::string cmd, std::vector<std::string> args,
                                                              std::string cwd,
                                                              std::chrono::milliseconds timeout) override {
    // The line is built before the call below moves cmd and args away; afterwards they could no
    // longer be recorded.
    std::string line = cmd;
    for (const std::string& arg : args) line += " " + arg;
    calls.push_back(line);
    // Entries of limits and calls share an index, which lets a test name the question whose limit
    // is wrong.
    limits.push_back(timeout);
    co_return co_await inner_.RunAsync(std::move(cmd), std::move(args), std::move(cwd), timeout);
  }
  std::vector<std::string> calls;
  std::vector<std::chrono::milliseconds> limits;

 private:
  CommandRunner& inner_;
};

class RepositoryDetectionTest : public testing_support::HousekeepingTest {
 protected:
  void SetUp() override {
    ::setenv("PATH", ((fakes_.dir() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    fakes_.Silent("gh");
    repo_ = sandbox_.InitRepo("repo");
    // The name and address are set in the repository's own configuration, which git prefers to the
    // user's global one, so the machine running the test does not matter.
    sandbox_.Git(repo_, {"config", "user.name", "Ada"});
    sandbox_.Git(repo_, {"config", "user.email", "ada@example.com"});
  }
  // Without a budget the questions keep their own limits. With pull_request false the gh question
  // is not asked, which leaves only git's calls to count.
  std::optional<RepositoryPayload> Detect(const fs::path& cwd, std::optional<std::chrono::milliseconds> budget = {},
                                          bool pull_request = true) {
    return Await(RepositoryDetection::DetectRepositoryAsync(router_, root_, cwd.string(), clock_, budget,
                                                            pull_request, logged_));
  }
  // Sets up one profile with one server and records the version that server reported. Called
  // again, it changes the version; the tests below show 1.4.9 and 1.4.0 refused and 1.5.0
  // accepted.
  void AcceptRemoteless(const std::string& version) {
    fs::create_directories(root_.Directory());
    sandbox_.WriteFile(fs::path(root_.Directory()) / "config.json",
                       R"({"version":3,"profiles":{"p":{"server_url":"https://s.example"}}})");
    ServerVersionStore::Set("https://s.example", version, root_.Directory(), clock_);
  }
  std::string CacheText() const { return sandbox_.ReadFile(RepositoryDetection::GetCachePath(root_, repo_.string())); }

  fs::path repo_;
  ConfigRoot root_{(sandbox_.root() / "config").string()};
  GitProviderRouter router_{clock_};
  // Wraps the fixture's runner, so the commands really run and are recorded on the way.
  LoggingRunner logged_{runner_};
};

TEST_F(RepositoryDetectionTest, ARepositoryWithAnOriginGivesItsFactsAndCachesAllButTheBranch) {
  sandbox_.Git(repo_, {"remote", "add", "origin", "https://github.com/o/r.git"});
  const std::optional<RepositoryPayload> found = Detect(repo_);
  RepositoryPayload expected;
  expected.user_name = "Ada";
  expected.user_email = "ada@example.com";
  expected.remote_url = "https://github.com/o/r.git";
  expected.host = "github.com";
  expected.owner = "o";
  expected.repo_name = "r";
  expected.branch = "main";
  EXPECT_EQ(found, expected);

  const std::string path = RepositoryDetection::GetCachePath(root_, repo_.string());
  EXPECT_EQ(fs::path(path).filename().string().size(), 16u + 5u);
  const std::string text = CacheText();
  EXPECT_NE(text.find(R"("schema_version":4)"), std::string::npos) << text;
  // The branch can change at any moment within the cache's hour, so it must not be stored with the
  // slower-moving facts.
  EXPECT_EQ(text.find("branch"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits that st_mode also holds. The file is for its owner
  // alone, as is the folder checked next.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Checks that at least one question follows git's four; otherwise the loop could pass without
  // ever meeting the 2000 ms limit.
  ASSERT_GE(logged_.limits.size(), 5u);
  for (size_t i = 0; i < logged_.limits.size(); ++i) {
    EXPECT_EQ(logged_.limits[i], i < 4 ? 5000ms : 2000ms) << logged_.calls[i];  // git's four, then the request's
  }
}

TEST_F(RepositoryDetectionTest, TheCacheHoldsForExactlyAnHourWhileTheBranchIsReadAfreshFromTheFiles) {
  sandbox_.Git(repo_, {"remote", "add", "origin", "https://github.com/o/r.git"});
  ASSERT_TRUE(Detect(repo_, {}, false));
  // Both facts change after the entry was written. The old name then proves that the cache was
  // used, and the new branch proves that it was not taken from there.
  sandbox_.Git(repo_, {"config", "user.name", "Grace"});
  sandbox_.Git(repo_, {"checkout", "-q", "-b", "feature/x"});
  logged_.calls.clear();

  clock_.SetUtcNow(clock_.UtcNow() + 1h);
  std::optional<RepositoryPayload> cached = Detect(repo_, {}, false);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->user_name, "Ada") << "exactly an hour old is still valid";
  EXPECT_EQ(cached->branch, "feature/x");
  EXPECT_TRUE(logged_.calls.empty()) << "a hit reads the branch from the repository's files";

  sandbox_.Git(repo_, {"checkout", "-q", "--detach"});
  // Now the entry is 3601 s old, one second past the limit, and is rebuilt from git.
  clock_.SetUtcNow(clock_.UtcNow() + 1s);
  std::optional<RepositoryPayload> fresh = Detect(repo_, {}, false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->user_name, "Grace");
  EXPECT_EQ(fresh->branch, "") << "a detached HEAD is the empty branch";
  // The list was cleared before the hit and the hit added nothing, so these four calls all belong
  // to the rebuild.
  EXPECT_EQ(logged_.calls.size(), 4u);
}

TEST_F(RepositoryDetectionTest, AnEntryOfAnotherSchemaOrUnreadableIsReplaced) {
  sandbox_.Git(repo_, {"remote", "add", "origin", "https://github.com/o/r.git"});
  const std::string path = RepositoryDetection::GetCachePath(root_, repo_.string());
  // A JSON object left open at its end, so that each case can close it with or without a schema
  // version. Its cached_at is the current time, which rules out age as the reason for rejecting
  // it.
  const std::string stale = R"({"user_name":"Old","remote_url":"https://github.com/o/r.git","host":"github.com",)"
                            R"("owner":"o","repo_name":"r","cached_at":")" +
                            json::DateTimeOffset::FromSystemTime(clock_.UtcNow()).ToString() + "\"";
  // In turn: an older schema, no schema at all, text that does not parse, and valid JSON that is
  // not an object. Each must lead to a new detection, and the file must be rewritten.
  for (const std::string& text : {stale + R"(,"schema_version":3})", stale + "}", std::string("{not json"),
                                  std::string("null")}) {
    fs::create_directories(fs::path(path).parent_path());
    sandbox_.WriteFile(path, text);
    std::optional<RepositoryPayload> found = Detect(repo_, {}, false);
    ASSERT_TRUE(found) << text;
    EXPECT_EQ(found->user_name, "Ada") << text;
    EXPECT_NE(CacheText().find(R"("user_name":"Ada")"), std::string::npos) << text;
  }
}

TEST_F(RepositoryDetectionTest, ADirectoryOutsideARepositoryOrABudgetOfZeroGivesNone) {
  const fs::path plain = sandbox_.root() / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(Detect(plain), std::nullopt);
  logged_.calls.clear();
  // repo_ is a real repository, so only the zero budget can be the reason for the empty result; no
  // command is started for it.
  EXPECT_EQ(Detect(repo_, 0ms), std::nullopt);
  EXPECT_TRUE(logged_.calls.empty());
}

// The budget is an upper bound on each limit: both 5000 ms and 2000 ms come down to 1500 ms.
TEST_F(RepositoryDetectionTest, ABudgetClampsEveryQuestionAndThePullRequestAllowance) {
  sandbox_.Git(repo_, {"remote", "add", "origin", "https://github.com/o/r.git"});
  fakes_.Answer("gh", "'pr view --json number,title,url,headRefName'",
                R"({"number":12,"title":"Fix it","url":"https://github.com/o/r/pull/12","headRefName":"main"})");
  std::optional<RepositoryPayload> found = Detect(repo_, 1500ms);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pr_number, 12);
  EXPECT_EQ(found->pr_title, "Fix it");
  EXPECT_EQ(found->pr_url, "https://github.com/o/r/pull/12");
  EXPECT_EQ(found->pr_head_ref, "main");
  ASSERT_EQ(logged_.limits.size(), 5u);
  for (std::chrono::milliseconds limit : logged_.limits) EXPECT_EQ(limit, 1500ms);
  EXPECT_EQ(logged_.calls.back(), "gh pr view --json number,title,url,headRefName");
  EXPECT_EQ(CacheText().find("pr_"), std::string::npos) << "the request is never cached";
}

TEST_F(RepositoryDetectionTest, ARemotelessRepositoryTakesItsLocalIdentityOnlyWhereEveryServerAcceptsIt) {
  AcceptRemoteless("1.4.9");
  // A refused local identity does not lose the whole payload: the user and branch are still given,
  // and only the owner and remote stay empty.
  std::optional<RepositoryPayload> refused = Detect(repo_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->user_name, "Ada");
  EXPECT_EQ(refused->branch, "main");
  EXPECT_EQ(refused->owner, std::nullopt);
  EXPECT_EQ(refused->remote_url, std::nullopt);

  // Removes the entry the first detection may have left, so the next one has to work out the
  // identity under the new version.
  fs::remove(RepositoryDetection::GetCachePath(root_, repo_.string()));
  AcceptRemoteless("1.5.0");
  std::optional<RepositoryPayload> local = Detect(repo_);
  ASSERT_TRUE(local);
  ASSERT_TRUE(local->owner);
  EXPECT_TRUE(local->owner->starts_with("local~")) << *local->owner;
  EXPECT_EQ(local->repo_name, "repo");
  EXPECT_EQ(local->host, std::nullopt);
  EXPECT_TRUE(fakes_.Calls("gh").empty()) << "no host, no pull-request lookup";

  // The clock has not moved, so the entry is still valid and must give back the same identity.
  std::optional<RepositoryPayload> again = Detect(repo_);
  EXPECT_EQ(again, local) << "from the cache";
  // Lowers the version while the cached local identity is still within its hour. The stored owner
  // may not be used on the strength of the entry's age alone.
  AcceptRemoteless("1.4.0");
  std::optional<RepositoryPayload> withdrawn = Detect(repo_);
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(withdrawn->owner, std::nullopt) << "a cached local identity is checked against the servers again";

  // The short SSH form has to give the same host and owner as an https address would. The entry is
  // still fresh by time, so it is the new origin that makes it unusable.
  sandbox_.Git(repo_, {"remote", "add", "origin", "git@github.com:o/r.git"});
  std::optional<RepositoryPayload> remote = Detect(repo_, {}, false);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->owner, "o") << "a cached remote-less entry is dropped once an origin appears";
  EXPECT_EQ(remote->host, "github.com");
}

}  // namespace
}  // namespace drav
