// The repository instructions upload against a loopback HTTP server, a real
// git checkout and a manual clock: the checks before anything is read, the
// digest cache shared across spellings of one server, the retry schedule of
// 503 and 429 answers, and the one line each outcome logs.

#include "recording/housekeeping/repo_instructions_upload.h"

#include <deque>
#include <fstream>

#include "core/http/curl_transport.h"
#include "tests/recording/housekeeping/housekeeping_test_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/recorder_doubles.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::LineLog;

// Answers each read with a copy of the public read field, which a test may replace before ticking,
// and keeps each root it was asked for. The length of roots is therefore the number of reads made
// so far.
class SetReader final : public IRepoInstructionsReader {
 public:
  boost::asio::awaitable<RepoInstructionsRead> ReadAsync(std::string root, CancelToken) override {
    roots.push_back(root);
    co_return read;
  }
  RepoInstructionsRead read{.set = RepoInstructionSet{.files = {{"AGENTS.md", "ab12", "Be brief."}},
                                                      .digest = "d1",
                                                      .skipped = {"docs/huge.md (over 64 KiB)"}}};
  std::vector<std::string> roots;
};

class RepoInstructionsUploadTest : public testing_support::HousekeepingTest {
 protected:
  void SetUp() override {
    // The clock starts 55 years of 365 days after the epoch, 20,075 days, and moves only when a
    // test advances it, so waits can be compared to the exact second.
    clock_.SetUtcNow(std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 55)));
    ::setenv("PATH", "/usr/bin:/bin", 1);
    repo_ = sandbox_.InitRepo("repo");
    // The origin has to name the same o/r as repository_ below, because a checkout of another
    // repository is refused before the reader is asked.
    sandbox_.Git(repo_, {"remote", "add", "origin", "https://github.com/o/r.git"});
    repository_.owner = "o";
    repository_.repo_name = "r";
  }
  // Each call gives a fresh uploader for the same session. Uploaders made in one test share the
  // clock, log, reader and the digest cache under config_, so a digest stored by one is found by
  // the next.
  std::unique_ptr<RepoInstructionsUploader> Make(std::string server_url) {
    return std::make_unique<RepoInstructionsUploader>(
        "s1", RepoInstructionsParts{.config = config_,
                                    .server_url = std::move(server_url),
                                    .profile = profile_,
                                    .http = http_,
                                    .hashes = hashes_,
                                    .reader = reader_,
                                    .cache = RepoInstructionsDigestCache::Default(config_),
                                    .time = clock_,
                                    .log = log_,
                                    .carrier = carrier_});
  }
  // A missing root means repo_ here, so this helper cannot express "no checkout"; the refusal test
  // calls TickAsync itself for that.
  void Tick(RepoInstructionsUploader& uploader, std::optional<std::string> root = std::nullopt) {
    if (!root) root = repo_.string();
    // The lambda is a coroutine that captures by reference, so the closure must stay alive until
    // Await returns; keeping it in a local does that. Its true result is produced only after
    // TickAsync has completed.
    auto task = [&]() -> boost::asio::awaitable<bool> {
      co_await uploader.TickAsync(repository_, root, CancelToken());
      co_return true;
    };
    EXPECT_TRUE(Await(task()));
  }
  // Counts exact matches of the upload path, so the resolve requests that reach the same server
  // are left out.
  size_t Uploads() const {
    size_t count = 0;
    for (const testing::ReceivedRequest& request : server_.requests()) count += request.target == "/api/repos/instructions";
    return count;
  }

  fs::path repo_;
  RepositoryPayload repository_;
  ConfigRoot config_{(sandbox_.root() / "config").string()};
  // Scripted answers to uploads, taken from the front; once it is empty each upload gets a plain
  // 200. It is declared before server_ so that it is destroyed after it and the handler never
  // reaches a dead queue.
  std::deque<testing::TestResponse> answers_;
  testing::HttpTestServer server_{[this](const testing::ReceivedRequest& request) {
    // Resolving always succeeds with the hash h1 and takes nothing from answers_, so a test
    // scripts only the upload answers.
    if (request.target.starts_with("/api/repositories/resolve")) {
      return testing::TestResponse{.status = 200, .body = R"({"repo_hash":"h1"})"};
    }
    if (answers_.empty()) return testing::TestResponse{.status = 200};
    testing::TestResponse next = answers_.front();
    answers_.pop_front();
    return next;
  }};
  testing_support::FixedHttpClient http_{HttpClient("test", std::make_shared<CurlTransport>(io_, TransportOptions{}))};
  testing_support::FixedProfile profile_;
  RepositoryHashes hashes_;
  SetReader reader_;
  LineLog log_;
  DirectPosts carrier_;
};

TEST_F(RepoInstructionsUploadTest, AnUploadSendsTheSetOnceAndTheSameDigestIsNotSentAgainToTheSameServer) {
  auto first = Make(server_.Url(""));
  Tick(*first);
  ASSERT_EQ(Uploads(), 1u);
  // The repository is resolved before the upload is posted: the hash that comes back is half of
  // the digest's cache key, as the cache.Read call below shows.
  const std::vector<testing::ReceivedRequest> requests = server_.requests();
  EXPECT_EQ(requests.front().target, "/api/repositories/resolve?owner=o&name=r");
  // The skipped file appears only in the log; the body carries just the files of the set.
  EXPECT_EQ(requests.back().body,
            R"({"session_id":"s1","digest":"d1","files":[{"path":"AGENTS.md","sha256":"ab12","content":"Be brief."}]})");
  EXPECT_TRUE(first->done());
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"Repo instruction file skipped: docs/huge.md (over 64 KiB)",
                                                   "Repo instructions for o/r uploaded: 1 file(s)"}));
  const RepoInstructionsDigestCache cache = RepoInstructionsDigestCache::Default(config_);
  EXPECT_EQ(cache.Read(server_.Url(""), "h1"), "d1");
  EXPECT_EQ(fs::status(cache.PathFor(server_.Url(""), "h1")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The same server spelled with an upper-case scheme and trailing slashes.
  std::string other = server_.Url("");
  other = "HTTP://" + other.substr(other.find("://") + 3) + "//";
  // The first uploader is done, so a new one is needed. What it can share with the first about
  // earlier uploads is the digest on disk, which it finds only if both spellings lead to the same
  // key.
  auto second = Make(other);
  Tick(*second);
  EXPECT_EQ(Uploads(), 1u);
  // The skipped line is logged again because the set has to be read before its digest can be
  // compared with the stored one.
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"Repo instruction file skipped: docs/huge.md (over 64 KiB)",
                                                   "Repo instructions for o/r unchanged since they were last uploaded"}));
}

TEST_F(RepoInstructionsUploadTest, EachRefusalBeforeTheReadIsOneLineAndSendsNothing) {
  const fs::path elsewhere = sandbox_.InitRepo("elsewhere");
  sandbox_.Git(elsewhere, {"remote", "add", "origin", "https://github.com/x/y.git"});
  Profile disabled;
  disabled.disable_repo_instructions_upload = true;
  Profile excluded;
  excluded.excluded_repos = {"o/r"};
  // A case without a profile runs with none set, and an empty root stands for no root at all. The
  // count of reads is a running total, since reader_ is not reset between cases.
  struct Case {
    std::string name;
    std::optional<Profile> profile;
    std::optional<std::string> root;
    std::string line;
    size_t reads;
  };
  const std::vector<Case> cases{
      {"disabled", disabled, repo_.string(), "Repo instructions not uploaded: disable_repo_instructions_upload is set", 0},
      {"no checkout", std::nullopt, "", "Repo instructions not uploaded for o/r: no checkout to read them from", 0},
      {"another checkout", std::nullopt, elsewhere.string(),
       "Repo instructions not uploaded for o/r: " + elsewhere.string() + " is not a checkout of it", 0},
      {"excluded", excluded, repo_.string(),
       "Repo instructions not uploaded for o/r: the repository is outside allowed_repos or in excluded_repos", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile_.profile = c.profile;
    auto uploader = Make(server_.Url(""));
    auto task = [&]() -> boost::asio::awaitable<bool> {
      // Turns the empty string of the "no checkout" case into a null root, which Tick would have
      // replaced with repo_.
      co_await uploader->TickAsync(repository_, c.root && c.root->empty() ? std::nullopt : c.root, CancelToken());
      co_return true;
    };
    EXPECT_TRUE(Await(task()));
    // A refusal is final: the uploader is done after one tick and is not left waiting for a retry.
    EXPECT_TRUE(uploader->done());
    EXPECT_EQ(log_.Take(), (std::vector<std::string>{c.line}));
    EXPECT_EQ(reader_.roots.size(), c.reads);
  }
  // Not even the resolve request was made, so these checks rest on local facts alone.
  EXPECT_TRUE(server_.requests().empty());

  profile_.profile.reset();
  // Here the checks pass and the read itself yields no set. The reader's reason becomes the end of
  // the line, and still no request goes out.
  reader_.read = RepoInstructionsRead{.set = std::nullopt, .unavailable = "no instruction files"};
  auto unread = Make(server_.Url(""));
  Tick(*unread);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"Repo instructions not uploaded for o/r: no instruction files"}));
  EXPECT_TRUE(server_.requests().empty());
}

// 503: the server does not know the repository yet. Retried after 10, 20,
// 40, then 60 s, until 5 minutes from the first 503.
TEST_F(RepoInstructionsUploadTest, UnknownRepositoryAnswersAreRetriedOnTheirScheduleForFiveMinutes) {
  // Twenty answers are more than the eight uploads expected, so the queue cannot run dry and turn
  // into a 200; only the time limit can end the upload.
  for (int i = 0; i < 20; ++i) answers_.push_back(testing::TestResponse{.status = 503});
  auto uploader = Make(server_.Url(""));
  const auto start = clock_.UtcNow();
  const std::vector<std::chrono::seconds> expected_waits{10s, 20s, 40s, 60s, 60s, 60s, 60s};
  std::vector<std::chrono::seconds> waits;
  Tick(*uploader);
  // The bound of 20 waits keeps a schedule that never ends from hanging the test.
  while (!uploader->done() && waits.size() < 20) {
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(uploader->not_before() - clock_.UtcNow());
    waits.push_back(wait);
    // Stops one second short of the allowed time to show that a tick there sends nothing, then
    // moves the last second and ticks again. Each round thus advances the clock by exactly one
    // wait.
    clock_.Advance(wait - 1s);
    Tick(*uploader);  // too early: nothing is sent
    clock_.Advance(1s);
    Tick(*uploader);
  }
  EXPECT_EQ(waits, expected_waits);
  // The first six waits add up to 250 s, still inside 300 s, so a seventh wait of 60 s is granted.
  // The 503 at 310 s is the first one past the limit and ends the upload.
  EXPECT_EQ(clock_.UtcNow() - start, 310s);
  // One upload at the start and one after each of the seven waits; the early ticks add none.
  EXPECT_EQ(Uploads(), 8u);
  EXPECT_EQ(log_.Lines().back(),
            "Repo instructions not uploaded for o/r: the server did not know the session's repository within 5 minutes");
  EXPECT_EQ(log_.Lines().size(), 2u) << "the skipped file, then the one outcome";
}

TEST_F(RepoInstructionsUploadTest, OneTooManyRequestsAnswerWaitsForItsRetryAfterAndASecondEndsTheUpload) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::seconds wait;
  };
  // A number of seconds is used as given. With no header, or with an HTTP date (here one earlier
  // than the test clock), the wait is 60 s.
  for (const Case& c : {Case{{{"Retry-After", "7"}}, 7s}, Case{{}, 60s},
                        Case{{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 60s}}) {
    SCOPED_TRACE(c.wait.count());
    // Both answers are consumed within one case: the first sets the wait, the second ends the
    // upload. A failed upload stores no digest, or the next case would log "unchanged" instead of
    // reaching the server.
    answers_ = {testing::TestResponse{.status = 429, .headers = c.headers},
                testing::TestResponse{.status = 429, .headers = c.headers}};
    auto uploader = Make(server_.Url(""));
    Tick(*uploader);
    EXPECT_FALSE(uploader->done());
    EXPECT_EQ(uploader->not_before() - clock_.UtcNow(), c.wait);
    clock_.Advance(c.wait);
    Tick(*uploader);
    EXPECT_TRUE(uploader->done());
    EXPECT_EQ(log_.Take().back(), "Repo instructions not uploaded for o/r: HTTP 429");
  }
}

TEST_F(RepoInstructionsUploadTest, AnyOtherStatusEndsTheUploadWithTheProblemItGave) {
  struct Case {
    testing::TestResponse answer;
    std::string line;
  };
  // The title and detail of a JSON problem are joined with a colon after the status code, and an
  // empty body leaves the code alone. On a 200, the status word in the body takes the place of
  // "uploaded".
  const std::vector<Case> cases{
      {{.status = 400, .body = R"({"title":"Bad set","detail":"digest mismatch"})"},
       "Repo instructions not uploaded for o/r: HTTP 400 Bad set: digest mismatch"},
      {{.status = 400}, "Repo instructions not uploaded for o/r: HTTP 400"},
      {{.status = 200, .body = R"({"status":"stored"})"}, "Repo instructions for o/r stored: 1 file(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The digest is d1 in each case, so one stored by an earlier success would end the upload
    // before its scripted answer was asked for.
    fs::remove_all(sandbox_.root() / "config" / "cache");
    answers_ = {c.answer};
    auto uploader = Make(server_.Url(""));
    Tick(*uploader);
    EXPECT_TRUE(uploader->done());
    EXPECT_EQ(log_.Take().back(), c.line);
  }
}

TEST(RepoInstructionsDigestCacheTest, OneServerUnderEverySpellingSharesItsEntriesAndAnOverlongFileIsNone) {
  // Scheme and host become lower case, the default port of the scheme (443 or 80) is dropped while
  // 8080 stays, and trailing slashes go but the path remains. Text that is no URL is only trimmed
  // of blanks and its slash.
  const std::vector<std::pair<std::string, std::string>> keys{
      {"https://S.Example.com/", "https://s.example.com"},
      {"HTTPS://s.example.com:443/base//", "https://s.example.com/base"},
      {"http://s.example.com:8080/x/", "http://s.example.com:8080/x"},
      {"http://s.example.com:80", "http://s.example.com"},
      {"  not-a-url/", "not-a-url"},
  };
  for (const auto& [url, key] : keys) EXPECT_EQ(RepoInstructionsDigestCache::ServerKey(url), key) << url;

  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/drav-digests-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // The folder "d" does not exist yet: the first read has to cope with that, and the write creates
  // it, open to its owner only.
  const RepoInstructionsDigestCache cache((fs::path(pattern) / "d").string());
  EXPECT_EQ(cache.Read("https://s.example.com", "h"), std::nullopt);
  cache.Write("https://s.example.com", "h", "digest-1");
  EXPECT_EQ(cache.Read("HTTPS://S.EXAMPLE.COM/", "h"), "digest-1");
  EXPECT_EQ(cache.Read("https://s.example.com", "other"), std::nullopt);
  EXPECT_EQ(fs::status(fs::path(pattern) / "d").permissions() & fs::perms::all, fs::perms::owner_all);
  // The limit lies between 256 and 257 bytes: the longer file counts as no entry and is not cut
  // short, while the one of exactly 256 is returned whole.
  std::ofstream(cache.PathFor("https://s.example.com", "h"), std::ios::trunc) << std::string(257, 'a');
  EXPECT_EQ(cache.Read("https://s.example.com", "h"), std::nullopt);
  std::ofstream(cache.PathFor("https://s.example.com", "h"), std::ios::trunc) << std::string(256, 'a') ;
  EXPECT_EQ(cache.Read("https://s.example.com", "h"), std::string(256, 'a'));
  fs::remove_all(pattern);
}

// Attempts count from 0, so the delay is 10 s doubled once per attempt: attempt 2 gives 40 s, and
// attempt 3 would give 80 s but is held at 60 s.
TEST(RepoInstructionsBackoffTest, DelaysDoubleFromTenSecondsToAMinute) {
  const std::vector<std::chrono::seconds> expected{10s, 20s, 40s, 60s, 60s, 60s};
  for (int32_t attempt = 0; attempt < 6; ++attempt) {
    EXPECT_EQ(RepoInstructionsUploader::Backoff(attempt), expected[static_cast<size_t>(attempt)]) << attempt;
  }
  // A large attempt number must still give the cap; doubling 100 times without a bound would
  // overflow.
  EXPECT_EQ(RepoInstructionsUploader::Backoff(100), 60s);
}

}  // namespace
}  // namespace drav
