// Harness titles from a vendor's title store: what the tracker posts for a
// sequence of reads, and the polls over the real worker pool and a manual
// clock: a read slower than its budget, the outcomes' repeat rules, the
// final cycle without time, and a Failed post carried as a call whose answer
// is unknown.

#include "recording/housekeeping/harness_titles.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/await_all.h"
#include "core/harness/harness_title_tracker.h"
#include "core/http/curl_transport.h"
#include "recording/housekeeping/recorder_housekeeping.h"
#include "tests/recording/housekeeping/housekeeping_test_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/recorder_host_double.h"
#include "tests/support/vendor_inputs_double.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using TitleTime = std::chrono::system_clock::time_point;
using testing_support::LineLog;

StoreTitle Title(std::string text, HarnessTitleKind kind = HarnessTitleKind::kAuto,
                 std::optional<TitleTime> recorded = std::nullopt) {
  return StoreTitle{std::move(text), kind, recorded};
}

TEST(HarnessTitleTrackerTest, AChangedTitleIsPostedOnceWithTheTimeOfItsChange) {
  const TitleTime t1 = TitleTime(100s), t2 = TitleTime(200s), t3 = TitleTime(300s), stored = TitleTime(50s);
  enum class Then { kNothing, kDelivered, kUnknown };
  struct Step {
    std::string name;
    bool records_change_time;
    std::optional<StoreTitle> read;
    TitleTime at;
    std::optional<std::string> posted;  // none: no post
    std::optional<TitleTime> changed_at;
    Then then = Then::kNothing;
  };
  // Each group runs in order on one tracker of its own.
  const std::vector<std::vector<Step>> groups{
      {
          {"first read: no change time", false, Title("A"), t1, "A", std::nullopt, Then::kDelivered},
          {"the same title again posts nothing", false, Title("A"), t2, std::nullopt, std::nullopt},
          {"no read changes nothing", false, std::nullopt, t3, std::nullopt, std::nullopt},
          {"B after A: changed after A's read began", false, Title("B"), t3, "B", t2},
      },
      {
          {"a store's own change time wins", true, Title("A", HarnessTitleKind::kRename, stored), t1, "A", stored},
      },
      {
          {"a rename of the same text is another title", false, Title("A"), t1, "A", std::nullopt, Then::kDelivered},
          {"kind changed", false, Title("A", HarnessTitleKind::kRename), t2, "A", t1, Then::kUnknown},
          {"unknown outcome: the same title posts again", false, Title("A", HarnessTitleKind::kRename), t3, "A", t1},
      },
  };
  for (const std::vector<Step>& group : groups) {
    HarnessTitleTracker tracker(group.front().records_change_time);
    for (const Step& step : group) {
      SCOPED_TRACE(step.name);
      const std::optional<HarnessTitlePost> post = tracker.Observe(step.read, step.at);
      ASSERT_EQ(post.has_value(), step.posted.has_value());
      if (!post) continue;
      EXPECT_EQ(post->title, *step.posted);
      EXPECT_EQ(post->changed_at,
                step.changed_at ? std::optional(json::DateTimeOffset::FromSystemTime(*step.changed_at)) : std::nullopt);
      if (step.then == Then::kDelivered) tracker.Delivered(*post);
      if (step.then == Then::kUnknown) tracker.OutcomeUnknown();
    }
  }
}

// A store whose reads wait until the test opens its gate.
class GatedStore final : public IHarnessTitleStore {
 public:
  bool RecordsChangeTime() const override { return false; }
  std::optional<StoreTitle> Read() const override {
    std::unique_lock lock(mutex_);
    ++reads_;
    opened_.wait(lock, [&] { return open_; });
    return title_;
  }
  void Open(std::optional<StoreTitle> title) {
    std::lock_guard lock(mutex_);
    title_ = std::move(title);
    open_ = true;
    opened_.notify_all();
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  mutable int reads_ = 0;
  bool open_ = false;
  std::optional<StoreTitle> title_;
};

class ScriptedPoster final : public IHarnessTitlePoster {
 public:
  boost::asio::awaitable<Result<HarnessTitleOutcome>> PostAsync(HarnessTitlePost post, std::chrono::milliseconds,
                                                                CancelToken) override {
    posts.push_back(post.title);
    co_return outcome;
  }
  HarnessTitleOutcome outcome = HarnessTitleOutcome::kPosted;
  std::vector<std::string> posts;
};

class NoBeats final : public RecorderBeat {
 public:
  void Beat() override {}
};

class HarnessTitlePollsTest : public testing_support::HousekeepingTest {
 protected:
  void SetUp() override {
    clock_.SetUtcNow(std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 55)));
    state_.title_tracker.emplace(false);
  }
  void Cycle(bool final_post = false, std::chrono::milliseconds budget = 10s) {
    auto task = [&]() -> boost::asio::awaitable<bool> {
      co_await polls_.PostHarnessTitleAsync(state_, CancelToken(), final_post, budget);
      co_return true;
    };
    EXPECT_TRUE(Await(task()));
  }
  // A cycle during which the clock moves past the poll's budget once the
  // poll waits for the read.
  void CycleOutwaited() {
    auto cycle = [&]() -> boost::asio::awaitable<void> {
      co_await polls_.PostHarnessTitleAsync(state_, CancelToken(), false, 10s);
    };
    auto outwait = [&]() -> boost::asio::awaitable<void> {
      while (clock_.WaiterCount() == 0) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      clock_.Advance(10s);
    };
    auto task = [&]() -> boost::asio::awaitable<bool> {
      std::vector<boost::asio::awaitable<void>> both;
      both.push_back(cycle());
      both.push_back(outwait());
      co_await AwaitAll(std::move(both));
      co_return true;
    };
    EXPECT_TRUE(Await(task()));
  }

  Shared<GatedStore> store_ = MakeShared<GatedStore>();
  ScriptedPoster poster_;
  LineLog log_;
  NoBeats beats_;
  HarnessTitlePolls polls_{store_, poster_, clock_, log_, beats_};
  WatchState state_;
};

TEST_F(HarnessTitlePollsTest, AReadSlowerThanItsBudgetIsConsumedByTheNextPollAndAFreshReadFollows) {
  CycleOutwaited();
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Harness title read did not finish within its budget"}));
  EXPECT_TRUE(state_.harness_title_read) << "the read stays in flight";
  EXPECT_TRUE(poster_.posts.empty());
  EXPECT_TRUE(testing_support::WaitUntil([&] { return store_->reads() == 1; }));

  store_->Open(Title("A"));
  Cycle();
  EXPECT_EQ(poster_.posts, (std::vector<std::string>{"A"}));
  EXPECT_EQ(store_->reads(), 2) << "the consumed read is followed by a fresh one in the same cycle";
  EXPECT_FALSE(state_.harness_title_read);
  EXPECT_TRUE(state_.harness_title_recorded);
  EXPECT_EQ(log_.Lines().size(), 1u);
}

TEST_F(HarnessTitlePollsTest, EachOutcomeDecidesWhetherTheSameTitleIsPostedAgainAndWhen) {
  store_->Open(Title("A"));
  struct Case {
    HarnessTitleOutcome outcome;
    std::optional<std::string> line;
    bool again_before_30s;
    bool again_at_30s;
  };
  const std::vector<Case> cases{
      {HarnessTitleOutcome::kPosted, std::nullopt, false, false},
      {HarnessTitleOutcome::kPostedToLegacyRoute, "Harness title not recorded: PostedToLegacyRoute", false, false},
      {HarnessTitleOutcome::kRefused, "Harness title not recorded: Refused", false, false},
      {HarnessTitleOutcome::kSessionNotFound, "Harness title not recorded: SessionNotFound", false, true},
      {HarnessTitleOutcome::kRouteMissing, "Harness title not recorded: RouteMissing", false, true},
      {HarnessTitleOutcome::kFailed, "Harness title not recorded: Failed", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    state_ = WatchState{};
    state_.title_tracker.emplace(false);
    poster_.posts.clear();
    log_.Take();
    poster_.outcome = c.outcome;
    Cycle();
    ASSERT_EQ(poster_.posts.size(), 1u);
    EXPECT_EQ(log_.Lines(), c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
    clock_.Advance(29s);
    Cycle();
    EXPECT_EQ(poster_.posts.size(), c.again_before_30s ? 2u : 1u);
    clock_.Advance(1s);
    Cycle();
    EXPECT_EQ(poster_.posts.size(), c.again_at_30s ? 2u : 1u);
    EXPECT_EQ(state_.harness_title_recorded, c.outcome == HarnessTitleOutcome::kPosted);
  }
}

TEST_F(HarnessTitlePollsTest, AFinalCycleWithoutTimeReadsAndPostsNothing) {
  store_->Open(Title("A"));
  Cycle(true, 0ms);
  Cycle(true, -5ms);
  EXPECT_EQ(store_->reads(), 0);
  EXPECT_TRUE(poster_.posts.empty());
  Cycle(true, 2s);
  EXPECT_EQ(poster_.posts, (std::vector<std::string>{"A"}));
}

// Keeps what each carried call gave the carrier.
class KeepingCarrier final : public PostCarrier {
 public:
  boost::asio::awaitable<Result<void>> CarryAsync(std::string, CarriedCall work) override {
    Result<void> result = co_await work();
    results.push_back(result ? "" : result.error().message);
    co_return result;
  }
  std::vector<std::string> results;
};

class FixedStores final : public IHarnessTitleStores {
 public:
  explicit FixedStores(Shared<const IHarnessTitleStore> store) : store_(std::move(store)) {}
  std::optional<Shared<const IHarnessTitleStore>> For(const RecordedSource& source) const override {
    if (source.subagent_id) return std::nullopt;
    return store_;
  }

 private:
  Shared<const IHarnessTitleStore> store_;
};

// The housekeeping's title posts through a loopback server: the first
// drain polls the store; later drains poll only after new lines or 30 s;
// a Failed post reaches the carrier as a call whose answer is unknown.
TEST_F(HarnessTitlePollsTest, TheHousekeepingPollsOnTheFirstDrainThenAfterNewLinesOrThirtySeconds) {
  store_->Open(Title("A"));
  int status = 409;
  testing::HttpTestServer server([&](const testing::ReceivedRequest&) { return testing::TestResponse{.status = status}; });
  testing_support::FixedHttpClient http(HttpClient("test", std::make_shared<CurlTransport>(io_, TransportOptions{})));
  GitProviderRouter router(clock_);
  testing_support::ScriptedRecorderHost commits;
  FixedStores stores(store_);
  testing_support::FixedProfile profile;
  RepositoryHashes hashes;
  testing_support::NoRepoInstructionsReader instructions;
  testing_support::VendorInputsDouble vendor(ConfigRoot(Cwd() + "/config"), clock_, log_);
  testing_support::ScriptedSessionTitles generated_titles;
  const RecorderHousekeepingParts parts{.config = ConfigRoot(Cwd() + "/config"),
                                        .server_url = server.Url(""),
                                        .home = Cwd(),
                                        .http = http,
                                        .router = router,
                                        .runner = runner_,
                                        .host = commits,
                                        .title_stores = stores,
                                        .profile = profile,
                                        .hashes = hashes,
                                        .instructions = instructions,
                                        .titles = generated_titles,
                                        .time = clock_,
                                        .vendor_inputs = vendor.inputs};
  KeepingCarrier carrier;
  RecordedSource source;
  source.session_id = "s1";
  source.vendor = "codex";
  testing_support::CountingFinish finish;
  RecorderHousekeeping housekeeping(source, parts, carrier, log_, beats_, finish);
  WatchState state;
  auto run = [&](auto hook) {
    auto task = [&]() -> boost::asio::awaitable<bool> {
      co_await hook();
      co_return true;
    };
    EXPECT_TRUE(Await(task()));
  };
  auto titles = [&] {
    size_t count = 0;
    for (const testing::ReceivedRequest& request : server.requests()) count += request.target == "/hooks/harness-title";
    return count;
  };
  run([&] { return housekeeping.PrepareAsync(state, CancelToken()); });
  ASSERT_TRUE(state.title_tracker);
  run([&] { return housekeeping.BeforeDrainAsync(state, CancelToken()); });
  EXPECT_EQ(titles(), 1u);
  EXPECT_EQ(carrier.results, (std::vector<std::string>{"The server's answer to this post is unknown."}));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Harness title not recorded: Failed"}));

  status = 200;
  const std::vector<std::string> none, some{"line"};
  struct Step {
    std::chrono::seconds advance;
    const std::vector<std::string>* lines;
    size_t posts;
  };
  // The same pending post waits 30 s from its last attempt.
  const std::vector<Step> steps{{10s, &none, 1}, {25s, &some, 2}, {10s, &none, 2}, {20s, &none, 2}, {10s, &none, 2}};
  // Named: the hooks read their arguments after they first wait.
  const std::string transcript_path;
  for (const Step& step : steps) {
    clock_.Advance(step.advance);
    run([&] { return housekeeping.BeforeDrainAsync(state, CancelToken()); });
    run([&] { return housekeeping.AfterDrainAsync(state, transcript_path, *step.lines, CancelToken()); });
    EXPECT_EQ(titles(), step.posts) << step.advance.count();
  }
  EXPECT_TRUE(state.harness_title_recorded);
  EXPECT_EQ(carrier.results.back(), "");
}

}  // namespace
}  // namespace drav
