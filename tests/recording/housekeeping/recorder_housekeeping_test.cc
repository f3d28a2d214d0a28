// The daemon's side work for one recorded source, over real git, a stand-in
// gh first on PATH, a loopback HTTP server and a manual clock: what the
// preparation sets up, how often the repository and the commits are asked
// again, which sources ask whether the server records harness titles, and
// the final steps' shared budget.

#include "recording/housekeeping/recorder_housekeeping.h"

#include <deque>
#include <fstream>

#include "core/http/curl_transport.h"
#include "recording/claude/claude_recorder_state.h"
#include "recording/codex/codex_recorder_state.h"
#include "tests/recording/housekeeping/housekeeping_test_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/recorder_host_double.h"
#include "tests/support/vendor_inputs_double.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing_support::FixedHttpClient;
using testing_support::LineLog;
using ScriptedCommits = testing_support::ScriptedRecorderHost;

// Fills the beat argument of the constructor. No test here asserts on beats, so it keeps no count.
class UncountedBeats final : public RecorderBeat {
 public:
  void Beat() override {}
};

// Runs each carried post and keeps the session it was carried for.
class CountingCarrier final : public PostCarrier {
 public:
  // The session is noted before the work runs, so a call whose post is refused still shows up in
  // the list. Both arguments are taken by value and so live in the coroutine's own frame while the
  // work is awaited.
  boost::asio::awaitable<Result<void>> CarryAsync(std::string session_id, CarriedCall work) override {
    sessions.push_back(session_id);
    co_return co_await work();
  }
  std::vector<std::string> sessions;
};

// Counts the reads of instruction files; there are none to read.
class CountingReader final : public IRepoInstructionsReader {
 public:
  // The root is noted on every read, so a repeated read shows as a second entry. The reason given
  // here comes back in the log line that the instructions test counts.
  boost::asio::awaitable<RepoInstructionsRead> ReadAsync(std::string root, CancelToken) override {
    roots.push_back(root);
    co_return RepoInstructionsRead{.set = std::nullopt, .unavailable = "nothing to read"};
  }
  std::vector<std::string> roots;
};

// It stands in the link route and in the name of a parked session end, so the tests build both
// paths from it.
constexpr char kSession[] = "5b1c0e9a7d3f4a2e8b6c1d2e3f4a5b60";

class RecorderHousekeepingTest : public testing_support::HousekeepingTest {
 protected:
  void SetUp() override {
    // 24 * 365 * 55 hours is 20,075 days after the epoch. A stamped time can therefore never equal
    // a default-constructed time point, which the created-link test reads as "nothing scheduled".
    clock_.SetUtcNow(std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 55)));
    ::setenv("PATH", ((fakes_.dir() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    // The tests that link a pull request script an answer for gh on top of this.
    fakes_.Silent("gh");
    repo_ = sandbox_.InitRepo("repo");
    // Settings local to the repository win over the global ones of the machine that runs the
    // tests.
    sandbox_.Git(repo_, {"config", "user.name", "Ada"});
    sandbox_.Git(repo_, {"config", "user.email", "ada@example.com"});
    // The owner "o" and the name "r" that the tests expect come from this URL.
    sandbox_.Git(repo_, {"remote", "add", "origin", "https://github.com/o/r.git"});
  }

  // Without a cwd the source sits in repo_; tests that need a session outside any repository pass
  // a plain directory. The transcript path is only named here: a test that needs lines in it
  // writes the file itself.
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
  // Each housekeeping is new, but the doubles and the server behind it belong to the fixture. Two
  // made in one test add to the same counts, which is why the loops below clear a double or
  // subtract an earlier figure.
  std::unique_ptr<RecorderHousekeeping> Make(RecordedSource source) {
    return std::make_unique<RecorderHousekeeping>(std::move(source), parts_, carrier_, log_, beats_, finish_);
  }
  // Turns a hook that yields nothing into a task that yields true, so one expectation shows that
  // it ran to its end. The task captures the hook by reference; both live in this frame until
  // Await returns.
  template <class Hook>
  void Run(Hook hook) {
    auto task = [&]() -> boost::asio::awaitable<bool> {
      co_await hook();
      co_return true;
    };
    EXPECT_TRUE(Await(task()));
  }
  // The state Claude Code's drain steps put in the watch state.
  static ClaudeRecorderState& ClaudeState(WatchState& state) {
    Shared<ClaudeRecorderState> claude = MakeShared<ClaudeRecorderState>();
    state.vendor = claude;
    return *claude;
  }
  void Prepare(RecorderHousekeeping& housekeeping, WatchState& state) {
    Run([&] { return housekeeping.PrepareAsync(state, CancelToken()); });
  }
  // Time moves only through clock_.Advance, so two calls with no advance between them happen at
  // the same instant.
  void BeforeDrain(RecorderHousekeeping& housekeeping, WatchState& state) {
    Run([&] { return housekeeping.BeforeDrainAsync(state, CancelToken()); });
  }
  // Counts over everything the server has received since the fixture was built. A test that runs
  // several cases has to subtract the count from before.
  size_t TitleProbes() const {
    size_t probes = 0;
    for (const testing::ReceivedRequest& request : server_.requests()) {
      if (request.target == "/hooks/harness-title") ++probes;
    }
    return probes;
  }

  fs::path repo_;
  // The body matters as much as the status: the title probe takes a 404 with this error as a
  // server that records titles, and a 404 without a body as one that lacks the route.
  testing::TestResponse answer_{.status = 404, .body = R"({"error":"session_not_found"})"};
  // The handler copies answer_ at each request, so a test changes the reply by assigning to
  // answer_ between hooks. answer_ is declared first and therefore exists before the server and
  // outlives it.
  testing::HttpTestServer server_{[this](const testing::ReceivedRequest&) { return answer_; }};
  FixedHttpClient http_{HttpClient("test", std::make_shared<CurlTransport>(io_, TransportOptions{}))};
  GitProviderRouter router_{clock_};
  // One double plays the whole host: commit observations and rechecks, the start of a child
  // recorder and the title hand-off are all scripted or read on it.
  ScriptedCommits commits_;
  testing_support::NoHarnessTitleStores title_stores_;
  testing_support::FixedProfile profile_;
  RepositoryHashes hashes_;
  CountingReader instructions_;
  LineLog log_;
  testing_support::VendorInputsDouble vendor_{ConfigRoot(Cwd() + "/config"), clock_, log_};
  // A shorthand into vendor_, so it has to be declared after it.
  testing_support::FakeCodexAccounts& codex_accounts_ = vendor_.codex_accounts;
  testing_support::ScriptedSessionTitles titles_;
  // Members are initialised in the order of their declaration, so this comes after the server,
  // whose URL it reads, and after the doubles it names. The config root is the one given to
  // vendor_; the tests of handed session ends put their watchers directory under it.
  RecorderHousekeepingParts parts_{.config = ConfigRoot(Cwd() + "/config"),
                                   .server_url = server_.Url(""),
                                   .home = Cwd(),
                                   .http = http_,
                                   .router = router_,
                                   .runner = runner_,
                                   .host = commits_,
                                   .title_stores = title_stores_,
                                   .profile = profile_,
                                   .hashes = hashes_,
                                   .instructions = instructions_,
                                   .titles = titles_,
                                   .time = clock_,
                                   .vendor_inputs = vendor_.inputs};
  CountingCarrier carrier_;
  UncountedBeats beats_;
  testing_support::CountingFinish finish_;
};

TEST_F(RecorderHousekeepingTest, ThePreparationFindsTheRepositoryAndTheCommitsAndARefreshWaitsMoreThanAMinute) {
  auto housekeeping = Make(Source());
  WatchState state;
  ClaudeRecorderState& claude = ClaudeState(state);
  Prepare(*housekeeping, state);
  ASSERT_TRUE(state.repository);
  EXPECT_EQ(state.repository->owner, "o");
  EXPECT_EQ(state.repository->repo_name, "r");
  EXPECT_EQ(state.repository->branch, "main");
  // The wait before the next detection runs from this stamp. The last check of the test looks at
  // it again to see that the refresh moved it.
  EXPECT_EQ(state.last_repo_detection, clock_.UtcNow());
  EXPECT_EQ(commits_.observed,
            (std::vector<ScriptedCommits::Observed>{{kSession, std::nullopt, repo_.string()}}));
  ASSERT_TRUE(claude.secondary_roots) << "a Claude Code main session collects the other roots it touches";
  EXPECT_FALSE(claude.secondary_roots->Add(repo_.string())) << "its own root is the primary one";

  // The branch is never cached: a refresh sees a new one, but not before
  // more than a minute has passed.
  sandbox_.Git(repo_, {"checkout", "-q", "-b", "feature/y"});
  // Exactly 60 s is still too early and 61 s is enough. The retry of a refused created link
  // differs: it is due at exactly 60 s.
  clock_.Advance(60s);
  BeforeDrain(*housekeeping, state);
  EXPECT_EQ(state.repository->branch, "main");
  clock_.Advance(1s);
  BeforeDrain(*housekeeping, state);
  EXPECT_EQ(state.repository->branch, "feature/y");
  EXPECT_EQ(state.last_repo_detection, clock_.UtcNow());
}

// The flag repository_from_evidence decides. In both cases git finds nothing in the plain
// directory; with the flag set the repository e/v stays, without it the failed detection empties
// the field.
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
    ClaudeState(state);
    Prepare(*housekeeping, state);
    EXPECT_FALSE(state.repository);
    // Planted by hand after the preparation, with names no checkout here has, so a value that
    // survives can only be this one.
    RepositoryPayload seen;
    seen.owner = "e";
    seen.repo_name = "v";
    state.repository = seen;
    state.repository_from_evidence = c.from_evidence;
    // Makes the next detection due. Without it no detection would run and the second case would
    // keep e/v as well.
    clock_.Advance(61s);
    BeforeDrain(*housekeeping, state);
    EXPECT_EQ(state.repository.has_value(), c.kept);
  }
}

// A Claude Code session started outside any repository takes the
// repository of the first checkout its transcript shows it changing; the
// scan reads no further, and that checkout is the session's own root.
TEST_F(RecorderHousekeepingTest, ASessionOutsideAnyRepositoryTakesTheRepositoryItsTranscriptChangesFilesIn) {
  const fs::path plain = sandbox_.root() / "plain";
  fs::create_directories(plain);
  const fs::path other = sandbox_.InitRepo("other");
  sandbox_.Git(other, {"remote", "add", "origin", "https://github.com/o/other.git"});
  // Renders one assistant line holding a single tool call with a file path, the shape the evidence
  // scan looks for.
  const auto call = [](const std::string& tool, const fs::path& file) {
    return R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":")" + tool +
           R"(","input":{"file_path":")" + file.string() + R"("}}]}})";
  };
  // The order carries the test. The Read in the other checkout comes first and must not count, the
  // Edit in repo_ decides, and the later Edit in the other checkout must not replace it. The
  // temporary stream closes at the end of the statement, so the lines are on disk before the
  // preparation reads them.
  std::ofstream(Cwd() + "/t.jsonl") << call("Read", other / "README") << "\n"
                                    << call("Edit", repo_ / "src" / "a.cc") << "\n"
                                    << call("Edit", other / "b.cc") << "\n";
  auto housekeeping = Make(Source("claude", std::nullopt, plain.string()));
  WatchState state;
  ClaudeRecorderState& claude = ClaudeState(state);
  Prepare(*housekeeping, state);
  ASSERT_TRUE(state.repository);
  EXPECT_EQ(state.repository->owner, "o");
  EXPECT_EQ(state.repository->repo_name, "r");
  EXPECT_TRUE(state.repository_from_evidence);
  ASSERT_TRUE(claude.repo_evidence);
  // The cwd passed in is the plain directory, yet the answer is the checkout from the transcript:
  // evidence outranks the cwd here.
  EXPECT_EQ(PullRequestLinks::PrimaryRoot(state, plain.string()), repo_.string());

  // A session inside a repository never scans its transcript.
  WatchState inside;
  // This source names the same t.jsonl, with the same edits in it. If the preparation scanned it,
  // repo_evidence would be set, so the empty field shows that a cwd inside a repository stops the
  // scan.
  ClaudeRecorderState& inside_claude = ClaudeState(inside);
  auto own = Make(Source());
  Prepare(*own, inside);
  EXPECT_FALSE(inside_claude.repo_evidence);
  EXPECT_FALSE(inside.repository_from_evidence);
}

// An uncovered session whose repository gets the hook later has its
// commits read from then on.
TEST_F(RecorderHousekeepingTest, UncoveredCommitsAreRecheckedAtMostOnceAMinuteUntilCovered) {
  auto housekeeping = Make(Source());
  WatchState state;
  Prepare(*housekeeping, state);
  // Set after the preparation, so the two answers go to the two rechecks: the first finds the hook
  // still missing, the second finds it.
  commits_.covers = {false, true};
  struct Step {
    std::chrono::seconds advance;
    int rechecks;
    CommitObservation::Kind kind;
  };
  // Traced from the preparation: at 0 s and 60 s nothing is asked, at 61 s the first recheck says
  // uncovered, at 91 s it is too early again, and at 122 s, 61 s after the first, the second says
  // covered. At 242 s a recheck would be long due, but a covered session is not asked about again.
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
  // A Codex main session and a Claude subagent must send no probe at all, each for its own reason:
  // the first for its vendor, the second for being a subagent.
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
    // The server's log spans all the cases, so only the growth since the last one belongs to this
    // source.
    EXPECT_EQ(TitleProbes() - before, c.probes);
    // True comes from the fixture's default 404 with session_not_found. A source that does not ask
    // keeps the empty value, which is different from false.
    EXPECT_EQ(state.harness_titles_recorded, c.probes ? std::optional<bool>(true) : std::nullopt);
    before = TitleProbes();
  }
  EXPECT_TRUE(carrier_.sessions.empty()) << "the probe is not a call of the session";
}

TEST_F(RecorderHousekeepingTest, AnUnknownAnswerIsAskedAgainEveryThirtySecondsAndAKnownOneNever) {
  // A server error settles nothing: the field stays empty and the question stays open.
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
  // No body this time, unlike the fixture's default answer, so the probe settles on false instead
  // of true.
  answer_ = testing::TestResponse{.status = 404};
  clock_.Advance(30s);
  BeforeDrain(*housekeeping, state);
  EXPECT_EQ(state.harness_titles_recorded, std::optional<bool>(false)) << "a missing route records none";
  // Ten times the retry wait. The count of three is the two unknown answers and the one that
  // settled it; false is as final as true.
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
    // The reader and the log are shared by both cases, so both are emptied before the next source
    // is made.
    instructions_.roots.clear();
    log_.Take();
    auto housekeeping = Make(Source("claude", c.subagent));
    WatchState state;
    // A known answer keeps the title probe out of this test.
    state.harness_titles_recorded = false;
    Prepare(*housekeeping, state);
    for (int drain = 0; drain < 3; ++drain) {
      // Each drain is more than a minute after the last, so the repository is detected afresh
      // every time. The single read shows that a renewed detection does not start the upload
      // again.
      clock_.Advance(61s);
      BeforeDrain(*housekeeping, state);
    }
    // The upload runs in the background and no hook waits for it, so its remaining steps have to
    // be driven here before the counts are read.
    io_.poll();
    EXPECT_EQ(instructions_.roots, std::vector<std::string>(c.reads, repo_.string()));
    EXPECT_EQ(log_.Count("Repo instructions not uploaded for o/r: nothing to read"), c.reads);
  }
}

// A created pull request waits for the final steps; they share 3 s counted
// from the start of the final drain.
TEST_F(RecorderHousekeepingTest, TheFinalStepsLinkOnlyWithinThreeSecondsOfTheFinalDrainsStart) {
  answer_ = testing::TestResponse{.status = 200};
  // The answer holds for a gh call that views exactly this pull request, whatever arguments follow
  // the URL.
  fakes_.Answer("gh", "'pr view https://github.com/o/r/pull/12 '*",
                R"({"number":12,"title":"Fix","url":"https://github.com/o/r/pull/12","headRefName":"feature/x"})");
  struct Case {
    std::chrono::milliseconds since_stop;
    size_t links;
  };
  size_t before = 0;
  // With 3000 ms gone the budget is used up and nothing is posted; with 2900 ms gone 100 ms remain
  // and the link goes out. The bound itself counts as too late.
  for (const Case c : {Case{3000ms, 0}, Case{2900ms, 1}}) {
    SCOPED_TRACE(c.since_stop.count());
    auto housekeeping = Make(Source());
    WatchState state;
    Prepare(*housekeeping, state);
    // Set after the preparation, so the final steps are the first to see it.
    state.created_pull_requests = {CreatedPullRequest{"o", "r", 12, "https://github.com/o/r/pull/12", std::nullopt}};
    // Taken before the clock moves: the budget counts from this moment and not from the call of
    // the hook.
    const Clock::SteadyTime stopped_at = clock_.SteadyNow();
    clock_.Advance(c.since_stop);
    Run([&] { return housekeeping->AfterFinalDrainAsync(state, {}, stopped_at, CancelToken()); });
    size_t links = 0;
    for (const testing::ReceivedRequest& request : server_.requests()) {
      if (request.target == std::string("/api/sessions/") + kSession + "/pull-requests") ++links;
    }
    EXPECT_EQ(links - before, c.links);
    // A request that could not be linked stays in the state; only a link that got through removes
    // it.
    EXPECT_EQ(state.created_pull_requests.empty(), c.links == 1);
    before = links;
  }
  // One entry for two cases: the case without time left never reached the carrier.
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
  // Settled beforehand, so a drain sends no title probe.
  state.harness_titles_recorded = true;
  state.created_pull_requests = {CreatedPullRequest{"o", "r", 12, "https://github.com/o/r/pull/12", std::nullopt}};
  auto links = [&] {
    // Each comparison adds 0 or 1, so the result is the number of link posts so far.
    size_t count = 0;
    for (const testing::ReceivedRequest& request : server_.requests()) count += request.target.ends_with("/pull-requests");
    return count;
  };
  BeforeDrain(*housekeeping, state);
  const size_t first = links();
  // The test leaves open how many posts one attempt makes. Later checks compare with this first
  // figure, not with a fixed number.
  EXPECT_GE(first, 1u);
  // The due time is kept in the state as wall time. At 59 s the drain leaves the link alone; at 60
  // s it is due.
  EXPECT_EQ(state.next_created_link_at, clock_.UtcNow() + 60s);
  clock_.Advance(59s);
  BeforeDrain(*housekeeping, state);
  EXPECT_EQ(links(), first);
  answer_ = testing::TestResponse{.status = 200};
  clock_.Advance(1s);
  BeforeDrain(*housekeeping, state);
  EXPECT_GT(links(), first);
  EXPECT_TRUE(state.created_pull_requests.empty());
  // A link that got through also takes back the due time, so a pull request created later does not
  // inherit an old wait.
  EXPECT_EQ(state.next_created_link_at, WatchState::TimePoint{});
}

// Against the loopback test server's link route: a refused link waits, and
// the next pass after a minute posts the same body again.
TEST_F(RecorderHousekeepingTest, TheTestServerRecordsEachLinkOfACreatedPullRequest) {
  fakes_.Answer("gh", "'pr view https://github.com/o/r/pull/12 '*",
                R"({"number":12,"title":"Fix","url":"https://github.com/o/r/pull/12","headRefName":"feature/x"})");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  // Scripts only the first post as refused; the next one gets the server's ordinary answer.
  server.session_links().ScriptLinkStatuses({403});
  // A copy that differs only in the URL, so everything else still runs on the fixture's doubles.
  RecorderHousekeepingParts parts = parts_;
  parts.server_url = server.base_url();
  RecorderHousekeeping housekeeping(Source(), parts, carrier_, log_, beats_, finish_);
  WatchState state;
  Prepare(housekeeping, state);
  state.harness_titles_recorded = true;
  state.created_pull_requests = {CreatedPullRequest{"o", "r", 12, "https://github.com/o/r/pull/12", std::nullopt}};
  BeforeDrain(housekeeping, state);
  clock_.Advance(60s);
  BeforeDrain(housekeeping, state);
  // The branch sent is the head that gh reports, feature/x, although the checkout itself is on
  // main. A link built from the checkout's branch would fail here.
  const std::string body =
      R"({"owner":"o","repo_name":"r","pr_number":12,"pr_title":"Fix","pr_url":"https://github.com/o/r/pull/12",)"
      R"("pr_head_ref":"feature/x","branch":"feature/x","created_in_session":true})";
  // The server keeps the refused post too, hence two equal bodies for one link.
  EXPECT_EQ(server.session_links().Links(kSession), (std::vector<std::string>{body, body}));
  // Logged for the accepted post only; the refused one leaves no such line.
  EXPECT_EQ(log_.Count("Linked o/r#12 created in the session"), 1u);
  EXPECT_TRUE(state.created_pull_requests.empty());
}

// A Claude Code subagent that edits files in another checkout adds that
// checkout's root, observed at most every 10 s and once more, with a last
// unended line, after the final drain.
TEST_F(RecorderHousekeepingTest, SubagentCheckoutsAddTheirRootsEveryTenSecondsAndOnTheFinalPass) {
  auto edit = [](const fs::path& repo) {
    return R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":")" +
           (repo / "f.txt").string() + R"("}}]}})";
  };
  const fs::path a = sandbox_.InitRepo("a");
  const fs::path b = sandbox_.InitRepo("b");
  const fs::path c = sandbox_.InitRepo("c");
  // The subagent's transcript lies beneath a directory named like the main transcript without its
  // extension: t.jsonl has its subagents in t/subagents.
  const fs::path subagent = fs::path(Cwd()) / "t" / "subagents" / "agent-a1.jsonl";
  fs::create_directories(subagent.parent_path());
  std::ofstream(subagent, std::ios::app) << edit(a) << "\n";

  auto housekeeping = Make(Source());
  WatchState state;
  ClaudeRecorderState& claude = ClaudeState(state);
  Prepare(*housekeeping, state);
  state.harness_titles_recorded = true;
  // The first drain observes at once; the 10 s count from there.
  BeforeDrain(*housekeeping, state);
  EXPECT_EQ(claude.secondary_roots->Roots(), (std::vector<std::string>{a.string()}));
  EXPECT_EQ(log_.Count("Probing secondary checkouts for a PR: " + a.string()), 1u);

  std::ofstream(subagent, std::ios::app) << edit(b) << "\n";
  clock_.Advance(9s);
  BeforeDrain(*housekeeping, state);
  EXPECT_EQ(claude.secondary_roots->Roots().size(), 1u) << "not yet 10 s since the last observation";
  // Now exactly 10 s have passed since the last observation, which is enough.
  clock_.Advance(1s);
  BeforeDrain(*housekeeping, state);
  EXPECT_EQ(claude.secondary_roots->Roots(), (std::vector<std::string>{a.string(), b.string()}));
  EXPECT_EQ(log_.Count("Probing secondary checkouts for a PR: " + a.string() + ", " + b.string()), 1u);
  // Another observation is due but finds nothing new. The text counted next is the common start of
  // both earlier log lines, so it stays at two.
  clock_.Advance(10s);
  BeforeDrain(*housekeeping, state);
  EXPECT_EQ(log_.Count("Probing secondary checkouts for a PR: "), 2u) << "no new root, no line";

  // Appended without a line end. A line still being written would look the same during a
  // recording, but after the final drain nothing more will follow it.
  std::ofstream(subagent, std::ios::app) << edit(c);  // not ended yet
  Run([&] { return housekeeping->AfterFinalDrainAsync(state, {}, clock_.SteadyNow(), CancelToken()); });
  EXPECT_EQ(claude.secondary_roots->Roots(), (std::vector<std::string>{a.string(), b.string(), c.string()}));

  // A subagent source follows no checkouts of its own.
  auto child = Make(Source("claude", "a1"));
  WatchState child_state;
  ClaudeRecorderState& child_claude = ClaudeState(child_state);
  Prepare(*child, child_state);
  EXPECT_FALSE(child_claude.subagent_checkouts);
}

// A Codex subagent whose turn is over and that has been quiet for the grace
// posts its stop once; a refused stop is tried again no sooner than 60 s
// later, whatever the drains in between.
TEST_F(RecorderHousekeepingTest, ACodexSubagentStopIsPostedOnceAfterTheGraceAndARefusalWaitsAMinute) {
  ::unsetenv("DRAV_CODEX_SUBAGENT_IDLE_MINUTES");
  // The role in the log line further down is only the last part of agent_path: team/reviewer
  // becomes reviewer.
  std::ofstream(Cwd() + "/t.jsonl")
      << R"({"type":"session_meta","payload":{"id":"x","thread_source":"subagent","agent_path":"team/reviewer"}})"
      << "\n";
  auto housekeeping = Make(Source("codex", "a1"));
  WatchState state;
  // What the recorder's Codex steps put in the state.
  const Shared<CodexRecorderState> codex = MakeShared<CodexRecorderState>();
  state.vendor = codex;
  Prepare(*housekeeping, state);
  auto stops = [&] {
    size_t count = 0;
    for (const testing::ReceivedRequest& request : server_.requests()) count += request.target == "/hooks/subagent-stop";
    return count;
  };
  // Named: the hooks read their arguments after they first wait.
  const std::string transcript_path = Cwd() + "/t.jsonl";
  const std::vector<std::string> no_lines;
  auto after_drain = [&] {
    Run([&] { return housekeeping->AfterDrainAsync(state, transcript_path, no_lines, CancelToken()); });
  };

  // Not before the turn is complete, nothing is in flight and the grace has
  // passed.
  state.last_activity_at = clock_.UtcNow() - 5min;
  after_drain();
  codex->subagent_turn.Observe(R"({"type":"event_msg","payload":{"type":"task_complete"}})");
  // The turn is complete now and the idle time still fits, but a tool call is in flight.
  codex->pending_tool_calls.insert("call-1");
  after_drain();
  codex->pending_tool_calls.clear();
  // One second short of the grace: nothing is in flight any more, but the idle time is 4 min 59 s.
  state.last_activity_at = clock_.UtcNow() - 5min + 1s;
  after_drain();
  EXPECT_EQ(stops(), 0u);

  // All three conditions hold now. The idle time equals the grace exactly, so that bound is
  // inclusive.
  state.last_activity_at = clock_.UtcNow() - 5min;
  // Even a 404 counts as a refusal here, so the stop stays owed and is tried again.
  answer_ = testing::TestResponse{.status = 404};
  after_drain();
  EXPECT_EQ(stops(), 1u);
  EXPECT_EQ(log_.Count("Codex subagent a1 stop POST returned 404; retrying in 60s"), 1u);
  clock_.Advance(59s);
  after_drain();
  after_drain();
  EXPECT_EQ(stops(), 1u);

  clock_.Advance(1s);
  answer_ = testing::TestResponse{.status = 200};
  after_drain();
  EXPECT_EQ(stops(), 2u);
  EXPECT_TRUE(codex->subagent_turn.StopPosted());
  // By now the source has been idle for 6 min, the 5 min set above and the 60 s of waiting. The
  // line still says 5m, so it names the grace and not the measured time.
  EXPECT_EQ(log_.Count("Codex subagent a1 (reviewer) turn complete + idle 5m; posted subagent-stop"), 1u);
  // Twice the retry wait, to show that an accepted stop is final.
  clock_.Advance(120s);
  after_drain();
  EXPECT_EQ(stops(), 2u);
  EXPECT_TRUE(housekeeping->SpawnedChildKeys().empty()) << "a subagent source scans for no subagents";
}

// A main Codex session: after each drain its subagent rollouts are scanned,
// a new one reported once and the key of the child recorder the host
// started kept; its rollout lines feed
// the usage readings of the registered account whose home holds them.
TEST_F(RecorderHousekeepingTest, ACodexSessionScansForSubagentsAndFeedsTheAccountsReadings) {
  const fs::path day = fs::path(Cwd()) / "codex-home" / "sessions" / "2026" / "12" / "19";
  fs::create_directories(day);
  // The rollout's name and its first line carry the id with hyphens, while the source's session id
  // is the same one without them. The scan has to match the two forms.
  const std::string parent = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string child = "aaaaaaaa-0000-0000-0000-000000000001";
  RecordedSource source = Source("codex");
  source.session_id = "0199a1b2c3d47e5f8a9b0c1d2e3f4a5b";
  source.transcript_path = (day / ("rollout-2026-12-19T10-00-00-" + parent + ".jsonl")).string();
  std::ofstream(source.transcript_path) << R"({"type":"session_meta","payload":{"id":")" << parent
                                        << R"(","thread_source":"user"}})" << "\n";
  // It lies in the same directory as the parent's rollout and names the parent in
  // parent_thread_id, which is how the scan ties it to this session.
  std::ofstream(day / ("rollout-2026-12-19T10-01-00-" + child + ".jsonl"))
      << R"({"type":"session_meta","payload":{"id":")" << child
      << R"(","thread_source":"subagent","parent_thread_id":")" << parent << R"(","agent_path":"reviewer"}})" << "\n";
  codex_accounts_.account = CodexReadingAccount{.id = "acct-1"};
  codex_accounts_.account_home = Cwd() + "/codex-home";
  answer_ = testing::TestResponse{.status = 200};
  // The host reports the child recorder as started; the key checked at the end belongs to that
  // child.
  commits_.start_answer = true;

  auto housekeeping = Make(source);
  WatchState state;
  Prepare(*housekeeping, state);
  ASSERT_TRUE(state.line_observer) << "the rollout lies in the account's home";
  state.line_observer->Observe({R"({"timestamp":"2026-12-19T10:00:00Z","type":"event_msg","payload":{"type":"token_count",)"
                       R"("rate_limits":{"primary":{"used_percent":40,"window_minutes":300}}}})"});
  ASSERT_EQ(codex_accounts_.recorded.size(), 1u);
  EXPECT_EQ(codex_accounts_.recorded[0].account_id, "acct-1");

  const std::vector<std::string> no_lines;
  // The second drain finds the same rollout again, and the single start and single log line show
  // that it is remembered.
  for (int drain = 0; drain < 2; ++drain) {
    Run([&] { return housekeeping->AfterDrainAsync(state, source.transcript_path, no_lines, CancelToken()); });
  }
  size_t starts = 0;
  for (const testing::ReceivedRequest& request : server_.requests()) starts += request.target == "/hooks/subagent-start";
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(log_.Count("Codex subagent aaaaaaaa000000000000000000000001 (reviewer) registered + child watcher spawned"),
            1u);
  // A key joins the parent's session id and the child's id with a hyphen, both written without
  // their own hyphens.
  EXPECT_EQ(housekeeping->SpawnedChildKeys(),
            (std::vector<std::string>{"0199a1b2c3d47e5f8a9b0c1d2e3f4a5b-aaaaaaaa000000000000000000000001"}));

  // Outside every registered account's home: no readings.
  codex_accounts_.account_home = Cwd() + "/elsewhere";
  // The source is unchanged and only the account's home has moved, so the missing observer is due
  // to that alone.
  auto other = Make(source);
  WatchState other_state;
  Prepare(*other, other_state);
  EXPECT_FALSE(other_state.line_observer);
}

// Codex and Muse hooks park a session's end for the process that records
// it: a main session of those vendors claims it once, asks for its own
// finish, and after its final drain parks it again for the sweep that posts
// handed ends. Nobody else touches it.
TEST_F(RecorderHousekeepingTest, AHandedSessionEndIsClaimedOnceEndsTheRecordingAndIsParkedAgainAfterTheFinalDrain) {
  ::unsetenv("DRAV_WATCHER_DIR");
  const fs::path watchers = Cwd() + "/config/watchers";
  fs::create_directories(watchers);
  const fs::path parked = watchers / (std::string(kSession) + ".h1-end-requested");
  struct Case {
    std::string vendor;
    std::optional<std::string> subagent;
    bool claims;
  };
  const std::vector<Case> cases{{"codex", std::nullopt, true},
                                {"muse", std::nullopt, true},
                                {"claude", std::nullopt, false},
                                {"codex", "agent-1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor + (c.subagent ? " subagent" : ""));
    // Written anew for each case over the file the last case left, so every source starts with an
    // end waiting.
    std::ofstream(parked) << HandedSessionEndRequest::Render(R"({"session_id":"s"})", std::nullopt, 0, 0, c.vendor,
                                                             std::nullopt);
    log_.Take();
    finish_.requests = 0;
    auto housekeeping = Make(Source(c.vendor, c.subagent));
    WatchState state;
    state.harness_titles_recorded = false;
    const std::string path = Cwd() + "/t.jsonl";
    const std::vector<std::string> none;
    // The first drain claims the end. The second must not ask for the finish again, so the count
    // stays at one.
    for (int drain = 0; drain < 2; ++drain) {
      Run([&] { return housekeeping->AfterDrainAsync(state, path, none, CancelToken()); });
    }
    EXPECT_EQ(finish_.requests, c.claims ? 1 : 0);
    // Between the claim and the final drain the file is gone, so no other process can pick up the
    // same end.
    EXPECT_EQ(fs::exists(parked), !c.claims);
    EXPECT_EQ(log_.Count(c.vendor + " SessionEnd hook handed its session-end to this watcher; draining and posting it"),
              c.claims ? 1u : 0u);
    Run([&] { return housekeeping->AfterFinalDrainAsync(state, none, clock_.SteadyNow(), CancelToken()); });
    EXPECT_TRUE(fs::exists(parked)) << "the claimed end is parked again";
    // The listing has to hold the parked file alone, so a name used while the end was claimed must
    // not stay behind.
    std::vector<fs::path> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(watchers)) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{parked});
  }
}

// A housekeeping that goes before its final drain (an abandoned recorder)
// never keeps the end it claimed.
TEST_F(RecorderHousekeepingTest, AHandedSessionEndStillClaimedWhenTheSideWorkGoesIsParkedAgain) {
  ::unsetenv("DRAV_WATCHER_DIR");
  const fs::path watchers = Cwd() + "/config/watchers";
  fs::create_directories(watchers);
  const fs::path parked = watchers / (std::string(kSession) + ".h1-end-requested");
  std::ofstream(parked) << R"({"session_id":"s"})";
  {
    auto housekeeping = Make(Source("muse"));
    WatchState state;
    const std::vector<std::string> none;
    // The drain reads the path after it first suspends: it must outlive the
    // call, as the recorder's own does.
    const std::string transcript = Cwd() + "/t.jsonl";
    Run([&] { return housekeeping->AfterDrainAsync(state, transcript, none, CancelToken()); });
    // Stops the test unless the end was really claimed. Without this check the file could be
    // present at the end merely because nobody had touched it.
    ASSERT_FALSE(fs::exists(parked));
  }
  // The final drain was never run: the housekeeping went at the end of the block above, and its
  // going put the file back.
  EXPECT_TRUE(fs::exists(parked));
}

// The vendor shows up in both records: in front of the prompt in what the title source was asked,
// and between session and transcript in what the host was handed.
TEST_F(RecorderHousekeepingTest, TitlesAreAskedForWithTheSourcesVendorAndHandedOffWithItsSessionAndTranscript) {
  titles_.title = "Fix the build";
  auto housekeeping = Make(Source("codex"));
  std::optional<GeneratedTitle> title;
  Run([&]() -> boost::asio::awaitable<void> {
    // The prompt and the reply are passed in a coroutine that awaits the result itself, because
    // Run drops whatever a hook returns.
    title = co_await housekeeping->GenerateTitleAsync("make it build", std::string("ok"), CancelToken());
  });
  ASSERT_TRUE(title);
  EXPECT_EQ(title->result, "Fix the build");
  EXPECT_EQ(titles_.asked, std::vector<std::string>{"codex: make it build"});
  // The path differs from the source's own t.jsonl on purpose of the check: the host must receive
  // the path passed in this call.
  housekeeping->HandOffTitle("/t/rollout.jsonl");
  EXPECT_EQ(commits_.handed_off, std::vector<std::string>{std::string(kSession) + " codex /t/rollout.jsonl"});
}

}  // namespace
}  // namespace drav
