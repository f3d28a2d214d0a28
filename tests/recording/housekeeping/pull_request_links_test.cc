// Pull-request links against a loopback HTTP server, a stand-in gh and the
// real git: the creation window, the created and secondary passes, the body
// and route of a link, and the rotation over secondary roots.

#include "recording/housekeeping/pull_request_links.h"

#include "core/http/curl_transport.h"
#include "recording/claude/claude_recorder_state.h"
#include "tests/recording/housekeeping/housekeeping_test_fixture.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/http_test_server.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SystemTime = std::chrono::system_clock::time_point;

using testing_support::FixedHttpClient;
using testing_support::LineLog;

class Beats final : public RecorderBeat {
 public:
  void Beat() override { ++count; }
  int count = 0;
};

// Forwards to the daemon's runner, keeps each question's directory and moves
// the clock by `step` after each answer.
class SteppingRunner final : public CommandRunner {
 public:
  SteppingRunner(CommandRunner& inner, testing_support::ManualClock& clock) : inner_(inner), clock_(clock) {}
  boost::asio::awaitable<std::optional<std::string>> RunAsync(std::string cmd, std::vector<std::string> args,
                                                              std::string cwd,
                                                              std::chrono::milliseconds timeout) override {
    // Noted before the wait, so a question that fails or gets no answer counts as a visit too.
    cwds.push_back(cwd);
    std::optional<std::string> answer = co_await inner_.RunAsync(std::move(cmd), std::move(args), cwd, timeout);
    // Moving the clock after the answer lets the first question start within the budget and then
    // spend it.
    clock_.Advance(step);
    co_return answer;
  }
  std::vector<std::string> cwds;
  // At zero the clock stands still, so only a test that sets a step uses up any budget.
  std::chrono::milliseconds step{0};

 private:
  // Both are borrowed and must outlive this runner. In the fixture they are members of the base
  // class, which is destroyed last.
  CommandRunner& inner_;
  testing_support::ManualClock& clock_;
};

// A recording transport that refuses every carried call of the session.
class SilencedCarrier final : public PostCarrier {
 public:
  // Fails without sending anything, so the server's request count must stay as it was while the
  // error text reaches the log.
  boost::asio::awaitable<Result<void>> CarryAsync(std::string session_id, CarriedCall) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "Recording of session " + session_id + " has been stopped for good.");
  }
};

// The cast drops whatever is finer than the system clock's tick, which differs between standard
// libraries. The text must be a readable time, because the parsed value is dereferenced at once.
SystemTime TimeAt(const std::string& text) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::nanoseconds(json::DateTimeOffset::Parse(text)->ToUnixNanos())));
}

TEST(PullRequestLinksWindowTest, ACreationCountsFromFifteenMinutesBeforeToAMinuteAfterItWasSeen) {
  const SystemTime seen = TimeAt("2025-05-01T12:00:00Z");
  struct Case {
    std::optional<std::string> created;
    bool inside;
  };
  // Both ends belong to the window: for a request seen at 12:00:00, 11:45:00 and 12:01:00 still
  // count, while 11:44:59 does not. An unknown creation time is outside.
  const std::vector<Case> cases{
      {"2025-05-01T11:50:00Z", true},  {"2025-05-01T11:45:00Z", true},  {"2025-05-01T11:44:59Z", false},
      {"2025-05-01T11:40:00Z", false}, {"2025-05-01T12:01:00Z", true},  {"2025-05-01T12:02:00Z", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::optional<SystemTime> created = c.created ? std::optional(TimeAt(*c.created)) : std::nullopt;
    EXPECT_EQ(PullRequestLinks::CreatedJustBefore(created, seen), c.inside) << c.created.value_or("<none>");
  }
}

class PullRequestLinksTest : public testing_support::HousekeepingTest {
 protected:
  void SetUp() override { ::setenv("PATH", ((fakes_.dir() / "bin").string() + ":/usr/bin:/bin").c_str(), 1); }

  // The space before the closing quote ends the number, so a description of request 1 could not
  // answer for request 12. The star leaves the list of fields open.
  void Describe(int number, const std::string& created_at, const std::string& head = "feature/x") {
    fakes_.Answer("gh", "'pr view https://github.com/o/r/pull/" + std::to_string(number) + " '*",
                  R"({"number":)" + std::to_string(number) + R"(,"title":"Fix )" + std::to_string(number) +
                      R"(","url":"https://github.com/o/r/pull/)" + std::to_string(number) +
                      R"(","headRefName":")" + head + R"(","createdAt":")" + created_at + "\"}");
  }
  // A time makes the link depend on the described creation time, as for 12 and 13 in the first
  // test. Request 14 there carries none and is linked by the final pass without any description.
  static CreatedPullRequest Created(int number, std::optional<SystemTime> unconfirmed = std::nullopt) {
    return CreatedPullRequest{"o", "r", number, "https://github.com/o/r/pull/" + std::to_string(number), unconfirmed};
  }
  void LinkCreated(bool final_pass = false, std::chrono::milliseconds budget = 10s) {
    // Await hands back a value, so the pass, which has none, is wrapped in a coroutine returning
    // true. The lambda needs a name: its coroutine reads the captures through the lambda object,
    // which must live until Await is done.
    auto pass = [&]() -> boost::asio::awaitable<bool> {
      co_await links_.LinkCreatedPullRequestsAsync(state_, std::string(kSession), budget, CancelToken(), final_pass);
      co_return true;
    };
    EXPECT_TRUE(Await(pass()));
  }
  void LinkSecondary(std::chrono::milliseconds budget = 10s) {
    auto pass = [&]() -> boost::asio::awaitable<bool> {
      co_await links_.LinkSecondaryPullRequestsAsync(state_, std::string(kSession), budget, CancelToken());
      co_return true;
    };
    EXPECT_TRUE(Await(pass()));
  }
  std::vector<testing::ReceivedRequest> Posts() const { return server_.requests(); }

  // The space and the slash must arrive as %20 and %2F in the request path; a plain slash would
  // change the route.
  static constexpr std::string_view kSession = "s 1/x";
  // The handler reads this for each request, so a test can change the answer between two passes.
  // It stands before the server in order to exist for as long as the handler can run.
  int status_ = 200;
  testing::HttpTestServer server_{[this](const testing::ReceivedRequest&) {
    testing::TestResponse response;
    response.status = status_;
    return response;
  }};
  FixedHttpClient http_{HttpClient("test", std::make_shared<CurlTransport>(io_, TransportOptions{}))};
  DirectPosts carrier_;
  GitProviderRouter router_{clock_};
  SteppingRunner stepping_{runner_, clock_};
  LineLog log_;
  Beats beats_;
  // Stays below the members it is built from, since members are initialized in the order of their
  // declaration.
  PullRequestLinks links_{server_.Url(""), ConfigRoot(Cwd() + "/config"),
                          Cwd(), PullRequestLinkParts{http_, carrier_, router_, stepping_, clock_, log_, beats_}};
  WatchState state_;
  // The state Claude Code's drain steps put in the watch state, whose
  // session follows its other checkouts.
  Shared<ClaudeRecorderState> claude_ = [this] {
    // Runs during construction, after state_ is ready. Both hold the same object, so roots added
    // through claude_ are the ones the passes find in the watch state.
    Shared<ClaudeRecorderState> claude = MakeShared<ClaudeRecorderState>();
    state_.vendor = claude;
    return claude;
  }();
};

TEST_F(PullRequestLinksTest, CreatedRequestsAreLinkedOnlyWhenTheirDescriptionFitsTheTimeTheyWereSeen) {
  const SystemTime seen = TimeAt("2025-05-01T12:00:00Z");
  Describe(12, "2025-05-01T11:50:00Z");
  Describe(13, "2025-05-01T11:40:00Z");
  // Request 12 was created ten minutes before it was seen and fits; 13 was created twenty minutes
  // before and is dropped. Request 14 has no description to judge, so it stays in the list.
  state_.created_pull_requests = {Created(12, seen), Created(13, seen), Created(14)};
  LinkCreated();

  const std::vector<testing::ReceivedRequest> posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].target, "/api/sessions/s%201%2Fx/pull-requests");
  // The body is compared as text, so the order of its members matters as well. The head name is
  // sent twice, as pr_head_ref and as branch.
  EXPECT_EQ(posts[0].body,
            R"({"owner":"o","repo_name":"r","pr_number":12,"pr_title":"Fix 12","pr_url":"https://github.com/o/r/pull/12",)"
            R"("pr_head_ref":"feature/x","branch":"feature/x","created_in_session":true})");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Linked o/r#12 created in the session"}));
  EXPECT_TRUE(state_.linked_pull_requests.contains(PullRequestRef{"o", "r", 12}));
  EXPECT_EQ(state_.created_pull_requests, (std::vector<CreatedPullRequest>{Created(14)}))
      << "13 was created at another time; 14 has no description yet and waits";
  EXPECT_EQ(beats_.count, 3);

  // No later pass will come that could find a description, so 14 is linked with what is known.
  // Title and branch are sent as null.
  LinkCreated(true);
  ASSERT_EQ(Posts().size(), 2u);
  EXPECT_EQ(Posts()[1].body,
            R"({"owner":"o","repo_name":"r","pr_number":14,"pr_title":null,"pr_url":"https://github.com/o/r/pull/14",)"
            R"("pr_head_ref":null,"branch":null,"created_in_session":true})")
      << "the final pass links a request seen without confirmation from its own fields";
  EXPECT_TRUE(state_.created_pull_requests.empty());
}

TEST_F(PullRequestLinksTest, ARefusedLinkWaitsAndALinkedRequestIsNeverPostedAgain) {
  const SystemTime seen = TimeAt("2025-05-01T12:00:00Z");
  Describe(12, "2025-05-01T12:00:00Z");
  Describe(15, "2025-05-01T12:00:00Z");
  state_.created_pull_requests = {Created(12, seen), Created(15, seen)};
  status_ = 404;
  LinkCreated();
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Linking o/r#12 failed: HTTP 404", "Linking o/r#15 failed: HTTP 404"}));
  // Both stay in the list with the time they were seen, so the next pass can judge and post them
  // again.
  EXPECT_EQ(state_.created_pull_requests, (std::vector<CreatedPullRequest>{Created(12, seen), Created(15, seen)}));

  status_ = 200;
  // Marked as linked, 15 leaves the list without a post. The two refused posts and the new one for
  // 12 make the three counted below.
  state_.linked_pull_requests.insert(PullRequestRef{"o", "r", 15});  // linked from a secondary checkout
  LinkCreated();
  EXPECT_EQ(Posts().size(), 3u);
  EXPECT_TRUE(state_.created_pull_requests.empty());
  EXPECT_EQ(log_.Lines().back(), "Linked o/r#12 created in the session");

  state_.created_pull_requests = {Created(16, seen)};
  LinkCreated(false, 0ms);
  EXPECT_EQ(Posts().size(), 3u) << "no budget, nothing done";

  SilencedCarrier silenced;
  // Differs from links_ only in its carrier. A refusal there returns false and logs the error's
  // text in the place where a refusal by the server shows its HTTP status.
  PullRequestLinks refused(server_.Url(""), ConfigRoot(Cwd() + "/config"), Cwd(),
                           PullRequestLinkParts{http_, silenced, router_, stepping_, clock_, log_, beats_});
  RepositoryPayload payload;
  payload.owner = "o";
  payload.repo_name = "r";
  payload.pr_number = 16;
  EXPECT_FALSE(Await(refused.PostLinkedPullRequestAsync("s1", payload, true, CancelToken())));
  EXPECT_EQ(log_.Lines().back(), "Linking o/r#16 failed: Recording of session s1 has been stopped for good.");
  EXPECT_EQ(Posts().size(), 3u);
}

TEST_F(PullRequestLinksTest, SecondaryCheckoutsLinkTheirGitHubRequestsOnce) {
  struct Root {
    std::string name;
    std::string pr_url;
    int number;
  };
  // All three remotes are on github.com, so it is the address of the request itself that rules out
  // b. For c the reported number 10 contradicts the 9 in its address.
  const std::vector<Root> roots{{"a", "https://github.com/o/a/pull/7", 7},
                                {"b", "https://gitlab.example/o/b/-/merge_requests/8", 8},
                                {"c", "https://github.com/o/c/pull/9", 10}};
  // secondary_roots is an optional, so it needs a value before a root can be added.
  claude_->secondary_roots.emplace(std::nullopt);
  for (const Root& root : roots) {
    const fs::path repo = sandbox_.InitRepo(root.name);
    sandbox_.Git(repo, {"remote", "add", "origin", "https://github.com/o/" + root.name + ".git"});
    ASSERT_TRUE(claude_->secondary_roots->Add(repo.string()));
  }
  // The command line is the same in each checkout, so the script chooses its answer by the working
  // directory.
  fakes_.Answer("gh", "'pr view --json number,title,url,headRefName'", "", 0,
                "case \"$PWD\" in"
                " */a) echo '{\"number\":7,\"url\":\"https://github.com/o/a/pull/7\",\"headRefName\":\"main\"}';;"
                " */b) echo '{\"number\":8,\"url\":\"https://gitlab.example/o/b/-/merge_requests/8\"}';;"
                " */c) echo '{\"number\":10,\"url\":\"https://github.com/o/c/pull/9\"}';; esac;");
  // Without the vendor's state there are no roots to probe. With it, more than 60 seconds must
  // have passed since the last probe: 61 is due, exactly 60 is not.
  EXPECT_FALSE(PullRequestLinks::SecondaryProbeDue(WatchState{}, clock_.UtcNow()));
  EXPECT_TRUE(PullRequestLinks::SecondaryProbeDue(state_, claude_->last_secondary_probe + 61s));
  EXPECT_FALSE(PullRequestLinks::SecondaryProbeDue(state_, claude_->last_secondary_probe + 60s));

  LinkSecondary();
  ASSERT_EQ(Posts().size(), 1u) << "another host, or a number that differs from the address, is not linked";
  // Unlike the body for a created request, this one has no created_in_session member at all, not
  // even as false.
  EXPECT_EQ(Posts()[0].body,
            R"({"owner":"o","repo_name":"a","pr_number":7,"pr_title":null,"pr_url":"https://github.com/o/a/pull/7",)"
            R"("pr_head_ref":"main","branch":"main"})");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Linked o/a#7 from a secondary checkout"}));
  LinkSecondary();
  EXPECT_EQ(Posts().size(), 1u) << "a linked request is not posted again";
}

TEST_F(PullRequestLinksTest, AShortBudgetReachesEverySecondaryRootInTurn) {
  claude_->secondary_roots.emplace(std::nullopt);
  for (const std::string name : {"a", "b", "c"}) ASSERT_TRUE(claude_->secondary_roots->Add(sandbox_.InitRepo(name).string()));
  // One question costs as much as the whole budget, so a pass cannot begin a second root. Answers
  // from the cache would cost nothing and let a pass go further, hence its removal before each
  // pass.
  stepping_.step = 1s;
  std::vector<std::string> visited;
  for (int pass = 0; pass < 4; ++pass) {
    stepping_.cwds.clear();
    fs::remove_all(sandbox_.root() / "config" / "cache");  // every detection asks git, and git takes time
    LinkSecondary(1s);
    ASSERT_FALSE(stepping_.cwds.empty());
    visited.push_back(fs::path(stepping_.cwds.front()).filename().string());
    for (const std::string& cwd : stepping_.cwds) EXPECT_EQ(cwd, stepping_.cwds.front()) << "one root per pass";
  }
  // The fourth pass shows the wrap back to the first root. If passes always began at the front, b
  // and c would never be reached and the list would read a, a, a, a.
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "b", "c", "a"}));
}

}  // namespace
}  // namespace drav
