// The daemon's side work for one recorded source, over real git, a stand-in
// gh first on PATH, a loopback HTTP server and a manual clock: what the
// preparation sets up, how often the repository and the commits are asked
// again, which sources ask whether the server records harness titles, and
// the final steps' shared budget.

#include "recording/housekeeping/recorder_housekeeping.h"

#include <deque>

#include "core/http/curl_transport.h"
#include "tests/recording/housekeeping/housekeeping_test_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/recorder_doubles.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing_support::FixedHttpClient;
using testing_support::LineLog;

class NoBeats final : public RecorderBeat {
 public:
  void Beat() override {}
};

// Answers coverage from a script (then "not covered") and keeps each call.
class ScriptedCommits final : public ISessionCommitHost {
 public:
  boost::asio::awaitable<CommitObservation> ObserveCommitsAsync(std::string session_id,
                                                                std::optional<std::string> agent_id,
                                                                std::optional<std::string> cwd) override {
    observed.push_back({session_id, agent_id, cwd});
    co_return CommitObservation::Uncovered();
  }
  boost::asio::awaitable<bool> CoversCommitsAsync(std::string, std::optional<std::string>) override {
    ++rechecks;
    if (covers.empty()) co_return false;
    const bool answer = covers.front();
    covers.pop_front();
    co_return answer;
  }
  struct Observed {
    std::string session_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> cwd;
    bool operator==(const Observed&) const = default;
  };
  std::vector<Observed> observed;
  std::deque<bool> covers;
  int rechecks = 0;
};

// Runs each carried post and keeps the session it was carried for.
class CountingCarrier final : public PostCarrier {
 public:
  boost::asio::awaitable<Result<void>> CarryAsync(std::string session_id, CarriedCall work) override {
    sessions.push_back(session_id);
    co_return co_await work();
  }
  std::vector<std::string> sessions;
};

// Counts the reads of instruction files; there are none to read.
class CountingReader final : public IRepoInstructionsReader {
 public:
  boost::asio::awaitable<RepoInstructionsRead> ReadAsync(std::string root, CancelToken) override {
    roots.push_back(root);
    co_return RepoInstructionsRead{.set = std::nullopt, .unavailable = "nothing to read"};
  }
  std::vector<std::string> roots;
};

constexpr char kSession[] = "5b1c0e9a7d3f4a2e8b6c1d2e3f4a5b60";

class RecorderHousekeepingTest : public testing_support::HousekeepingTest {
 protected:
  void SetUp() override {
    clock_.SetUtcNow(std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 55)));
    ::setenv("PATH", ((fakes_.dir() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    fakes_.Silent("gh");
    repo_ = sandbox_.InitRepo("repo");
    sandbox_.Git(repo_, {"config", "user.name", "Ada"});
    sandbox_.Git(repo_, {"config", "user.email", "ada@example.com"});
    sandbox_.Git(repo_, {"remote", "add", "origin", "https://github.com/o/r.git"});
  }

  RecordedSource Source(std::string vendor = "claude", std::optional<std::string> subagent = std::nullopt,
                        std::optional<std::string> cwd = std::nullopt) const {
    RecordedSource source;
    source.session_id = kSession;
    source.subagent_id = std::move(subagent);
    source.transcript_path = Cwd() + "/t.jsonl";
    source.vendor = std::move(vendor);
    source.cwd = cwd ? cwd : std::optional<std::string>(repo_.string());
    return source;
  }
  std::unique_ptr<RecorderHousekeeping> Make(RecordedSource source) {
    return std::make_unique<RecorderHousekeeping>(std::move(source), parts_, carrier_, log_, beats_);
  }
  template <class Hook>
  void Run(Hook hook) {
    auto task = [&]() -> boost::asio::awaitable<bool> {
      co_await hook();
      co_return true;
    };
    EXPECT_TRUE(Await(task()));
  }
  void Prepare(RecorderHousekeeping& housekeeping, WatchState& state) {
    Run([&] { return housekeeping.PrepareAsync(state, CancelToken()); });
  }
  void BeforeDrain(RecorderHousekeeping& housekeeping, WatchState& state) {
    Run([&] { return housekeeping.BeforeDrainAsync(state, CancelToken()); });
  }
  size_t TitleProbes() const {
    size_t probes = 0;
    for (const testing::ReceivedRequest& request : server_.requests()) {
      if (request.target == "/hooks/harness-title") ++probes;
    }
    return probes;
  }

  fs::path repo_;
  testing::TestResponse answer_{.status = 404, .body = R"({"error":"session_not_found"})"};
  testing::HttpTestServer server_{[this](const testing::ReceivedRequest&) { return answer_; }};
  FixedHttpClient http_{HttpClient("test", std::make_shared<CurlTransport>(io_, TransportOptions{}))};
  GitProviderRouter router_{clock_};
  ScriptedCommits commits_;
  NoHarnessTitleStores title_stores_;
  testing_support::FixedProfile profile_;
  RepositoryHashes hashes_;
  CountingReader instructions_;
  RecorderHousekeepingParts parts_{.config = ConfigRoot(Cwd() + "/config"),
                                   .server_url = server_.Url(""),
                                   .home = Cwd(),
                                   .http = http_,
                                   .router = router_,
                                   .runner = runner_,
                                   .commits = commits_,
                                   .title_stores = title_stores_,
                                   .profile = profile_,
                                   .hashes = hashes_,
                                   .instructions = instructions_,
                                   .time = clock_};
  CountingCarrier carrier_;
  LineLog log_;
  NoBeats beats_;
};

TEST_F(RecorderHousekeepingTest, ThePreparationFindsTheRepositoryAndTheCommitsAndARefreshWaitsMoreThanAMinute) {
  auto housekeeping = Make(Source());
  WatchState state;
  Prepare(*housekeeping, state);
  ASSERT_TRUE(state.repository);
  EXPECT_EQ(state.repository->owner, "o");
  EXPECT_EQ(state.repository->repo_name, "r");
  EXPECT_EQ(state.repository->branch, "main");
  EXPECT_EQ(state.last_repo_detection, clock_.UtcNow());
  EXPECT_EQ(commits_.observed,
            (std::vector<ScriptedCommits::Observed>{{kSession, std::nullopt, repo_.string()}}));
  ASSERT_TRUE(state.secondary_roots) << "a Claude Code main session collects the other roots it touches";
  EXPECT_FALSE(state.secondary_roots->Add(repo_.string())) << "its own root is the primary one";

  // The branch is never cached: a refresh sees a new one, but not before
  // more than a minute has passed.
  sandbox_.Git(repo_, {"checkout", "-q", "-b", "feature/y"});
  clock_.Advance(60s);
  BeforeDrain(*housekeeping, state);
  EXPECT_EQ(state.repository->branch, "main");
  clock_.Advance(1s);
  BeforeDrain(*housekeeping, state);
  EXPECT_EQ(state.repository->branch, "feature/y");
  EXPECT_EQ(state.last_repo_detection, clock_.UtcNow());
}

TEST_F(RecorderHousekeepingTest, AFailedDetectionClearsOnlyARepositoryThatDidNotComeFromTheTranscript) {
  const fs::path plain = sandbox_.root() / "plain";
  fs::create_directories(plain);
  struct Case {
    bool from_evidence;
    bool kept;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.from_evidence);
    auto housekeeping = Make(Source("claude", std::nullopt, plain.string()));
    WatchState state;
    Prepare(*housekeeping, state);
    EXPECT_FALSE(state.repository);
    RepositoryPayload seen;
    seen.owner = "e";
    seen.repo_name = "v";
    state.repository = seen;
    state.repository_from_evidence = c.from_evidence;
    clock_.Advance(61s);
    BeforeDrain(*housekeeping, state);
    EXPECT_EQ(state.repository.has_value(), c.kept);
  }
}

// An uncovered session whose repository gets the hook later has its
// commits read from then on.
TEST_F(RecorderHousekeepingTest, UncoveredCommitsAreRecheckedAtMostOnceAMinuteUntilCovered) {
  auto housekeeping = Make(Source());
  WatchState state;
  Prepare(*housekeeping, state);
  commits_.covers = {false, true};
  struct Step {
    std::chrono::seconds advance;
    int rechecks;
    CommitObservation::Kind kind;
  };
  const std::vector<Step> steps{
      {0s, 0, CommitObservation::Kind::kUncovered},   {60s, 0, CommitObservation::Kind::kUncovered},
      {1s, 1, CommitObservation::Kind::kUncovered},   {30s, 1, CommitObservation::Kind::kUncovered},
      {31s, 2, CommitObservation::Kind::kCovered},    {120s, 2, CommitObservation::Kind::kCovered},
  };
  for (const Step& step : steps) {
    clock_.Advance(step.advance);
    BeforeDrain(*housekeeping, state);
    EXPECT_EQ(commits_.rechecks, step.rechecks) << step.advance.count();
    EXPECT_EQ(state.commits.kind(), step.kind) << step.advance.count();
  }
}

TEST_F(RecorderHousekeepingTest, OnlyMainSessionsOfVendorsWithTitleLinesAskWhetherTheServerRecordsHarnessTitles) {
  struct Case {
    std::string vendor;
    std::optional<std::string> subagent;
    size_t probes;
  };
  const std::vector<Case> cases{
      {"claude", std::nullopt, 1}, {"pi", std::nullopt, 1},    {"gemini", std::nullopt, 1},
      {"opencode", std::nullopt, 1}, {"codex", std::nullopt, 0}, {"claude", "agent-1", 0},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor + (c.subagent ? " subagent" : ""));
    auto housekeeping = Make(Source(c.vendor, c.subagent));
    WatchState state;
    Prepare(*housekeeping, state);
    BeforeDrain(*housekeeping, state);
    EXPECT_EQ(TitleProbes() - before, c.probes);
    EXPECT_EQ(state.harness_titles_recorded, c.probes ? std::optional<bool>(true) : std::nullopt);
    before = TitleProbes();
  }
  EXPECT_TRUE(carrier_.sessions.empty()) << "the probe is not a call of the session";
}

TEST_F(RecorderHousekeepingTest, AnUnknownAnswerIsAskedAgainEveryThirtySecondsAndAKnownOneNever) {
  answer_ = testing::TestResponse{.status = 500};
  auto housekeeping = Make(Source());
  WatchState state;
  Prepare(*housekeeping, state);
  struct Step {
    std::chrono::seconds advance;
    size_t probes;
  };
  // The first probe runs at once; then not before 30 s have passed.
  const std::vector<Step> unknown{{0s, 1}, {29s, 1}, {1s, 2}, {10s, 2}};
  for (const Step& step : unknown) {
    clock_.Advance(step.advance);
    BeforeDrain(*housekeeping, state);
    EXPECT_EQ(TitleProbes(), step.probes) << step.advance.count();
    EXPECT_EQ(state.harness_titles_recorded, std::nullopt);
  }
  answer_ = testing::TestResponse{.status = 404};
  clock_.Advance(30s);
  BeforeDrain(*housekeeping, state);
  EXPECT_EQ(state.harness_titles_recorded, std::optional<bool>(false)) << "a missing route records none";
  clock_.Advance(300s);
  BeforeDrain(*housekeeping, state);
  EXPECT_EQ(TitleProbes(), 3u);
}

// The upload starts once per main session, in the background, as soon as
// the repository has an owner and a name; never for a subagent.
TEST_F(RecorderHousekeepingTest, OnlyAMainSessionWithANamedRepositoryLooksForItsInstructionsAndOnlyOnce) {
  struct Case {
    std::optional<std::string> subagent;
    size_t reads;
  };
  for (const Case& c : {Case{std::nullopt, 1}, Case{"agent-1", 0}}) {
    SCOPED_TRACE(c.subagent.value_or("main"));
    instructions_.roots.clear();
    log_.Take();
    auto housekeeping = Make(Source("claude", c.subagent));
    WatchState state;
    state.harness_titles_recorded = false;
    Prepare(*housekeeping, state);
    for (int drain = 0; drain < 3; ++drain) {
      clock_.Advance(61s);
      BeforeDrain(*housekeeping, state);
    }
    io_.poll();
    EXPECT_EQ(instructions_.roots, std::vector<std::string>(c.reads, repo_.string()));
    EXPECT_EQ(log_.Count("Repo instructions not uploaded for o/r: nothing to read"), c.reads);
  }
}

// A created pull request waits for the final steps; they share 3 s counted
// from the start of the final drain.
TEST_F(RecorderHousekeepingTest, TheFinalStepsLinkOnlyWithinThreeSecondsOfTheFinalDrainsStart) {
  answer_ = testing::TestResponse{.status = 200};
  fakes_.Answer("gh", "'pr view https://github.com/o/r/pull/12 '*",
                R"({"number":12,"title":"Fix","url":"https://github.com/o/r/pull/12","headRefName":"feature/x"})");
  struct Case {
    std::chrono::milliseconds since_stop;
    size_t links;
  };
  size_t before = 0;
  for (const Case c : {Case{3000ms, 0}, Case{2900ms, 1}}) {
    SCOPED_TRACE(c.since_stop.count());
    auto housekeeping = Make(Source());
    WatchState state;
    Prepare(*housekeeping, state);
    state.created_pull_requests = {CreatedPullRequest{"o", "r", 12, "https://github.com/o/r/pull/12", std::nullopt}};
    const Clock::SteadyTime stopped_at = clock_.SteadyNow();
    clock_.Advance(c.since_stop);
    Run([&] { return housekeeping->AfterFinalDrainAsync(state, {}, stopped_at, CancelToken()); });
    size_t links = 0;
    for (const testing::ReceivedRequest& request : server_.requests()) {
      if (request.target == std::string("/api/sessions/") + kSession + "/pull-requests") ++links;
    }
    EXPECT_EQ(links - before, c.links);
    EXPECT_EQ(state.created_pull_requests.empty(), c.links == 1);
    before = links;
  }
  EXPECT_EQ(carrier_.sessions, (std::vector<std::string>{kSession})) << "the link is carried as the session's call";
}

// While the server has not seen a created pull request's link, a drain
// tries it again no sooner than a minute later.
TEST_F(RecorderHousekeepingTest, ARefusedCreatedLinkIsTriedAgainAMinuteLater) {
  fakes_.Answer("gh", "'pr view https://github.com/o/r/pull/12 '*",
                R"({"number":12,"title":"Fix","url":"https://github.com/o/r/pull/12","headRefName":"feature/x"})");
  answer_ = testing::TestResponse{.status = 403};
  auto housekeeping = Make(Source());
  WatchState state;
  Prepare(*housekeeping, state);
  state.harness_titles_recorded = true;
  state.created_pull_requests = {CreatedPullRequest{"o", "r", 12, "https://github.com/o/r/pull/12", std::nullopt}};
  auto links = [&] {
    size_t count = 0;
    for (const testing::ReceivedRequest& request : server_.requests()) count += request.target.ends_with("/pull-requests");
    return count;
  };
  BeforeDrain(*housekeeping, state);
  const size_t first = links();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(state.next_created_link_at, clock_.UtcNow() + 60s);
  clock_.Advance(59s);
  BeforeDrain(*housekeeping, state);
  EXPECT_EQ(links(), first);
  answer_ = testing::TestResponse{.status = 200};
  clock_.Advance(1s);
  BeforeDrain(*housekeeping, state);
  EXPECT_GT(links(), first);
  EXPECT_TRUE(state.created_pull_requests.empty());
  EXPECT_EQ(state.next_created_link_at, WatchState::TimePoint{});
}

// Against the loopback test server's link route: a refused link waits, and
// the next pass after a minute posts the same body again.
TEST_F(RecorderHousekeepingTest, TheTestServerRecordsEachLinkOfACreatedPullRequest) {
  fakes_.Answer("gh", "'pr view https://github.com/o/r/pull/12 '*",
                R"({"number":12,"title":"Fix","url":"https://github.com/o/r/pull/12","headRefName":"feature/x"})");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.session_links().ScriptLinkStatuses({403});
  RecorderHousekeepingParts parts = parts_;
  parts.server_url = server.base_url();
  RecorderHousekeeping housekeeping(Source(), parts, carrier_, log_, beats_);
  WatchState state;
  Prepare(housekeeping, state);
  state.harness_titles_recorded = true;
  state.created_pull_requests = {CreatedPullRequest{"o", "r", 12, "https://github.com/o/r/pull/12", std::nullopt}};
  BeforeDrain(housekeeping, state);
  clock_.Advance(60s);
  BeforeDrain(housekeeping, state);
  const std::string body =
      R"({"owner":"o","repo_name":"r","pr_number":12,"pr_title":"Fix","pr_url":"https://github.com/o/r/pull/12",)"
      R"("pr_head_ref":"feature/x","branch":"feature/x","created_in_session":true})";
  EXPECT_EQ(server.session_links().Links(kSession), (std::vector<std::string>{body, body}));
  EXPECT_EQ(log_.Count("Linked o/r#12 created in the session"), 1u);
  EXPECT_TRUE(state.created_pull_requests.empty());
}

}  // namespace
}  // namespace drav
