#include "daemon/headless/headless_prompt_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json/values.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::ManualClock;

// A vendor whose run takes `hold` on the clock, then answers `outcome`; a
// cancelled run answers the cancellation, a run told to throw throws.
class HeldHarness final : public IHeadlessHarness {
 public:
  HeldHarness(std::string name, const Clock& clock) : name_(std::move(name)), clock_(clock) {}
  std::string_view Harness() const override { return name_; }
  std::optional<std::string> Executable(const std::optional<std::string>&) const override {
    return available ? std::optional<std::string>("/bin/" + name_) : std::nullopt;
  }
  bool IsAvailable(const std::optional<std::string>& account) const override { return Executable(account).has_value(); }
  asio::awaitable<Result<ClaudeCliOutcome>> RunAsync(RunHeadlessPromptArgs request, std::chrono::milliseconds timeout,
                                                     CancelToken cancel) override {
    runs.push_back(request.request_id);
    timeouts.push_back(timeout);
    if (!co_await clock_.Wait(hold, cancel)) co_return Error::Cancelled();
    if (throws) throw std::runtime_error("harness broke");
    co_return outcome;
  }
  asio::awaitable<bool> CheckRunsAsync(CancelToken) override { co_return false; }

  bool available = true;
  bool throws = false;
  std::chrono::nanoseconds hold = 10s;
  ClaudeCliOutcome outcome{.result = ClaudeCliResult{.result = "hello", .cost_usd = 0.5}};
  std::vector<std::string> runs;
  std::vector<std::chrono::milliseconds> timeouts;

 private:
  std::string name_;
  const Clock& clock_;
};

class HeadlessPromptRunnerTest : public testing::Test {
 protected:
  HeadlessPromptRunnerTest()
      : claude_(MakeShared<HeldHarness>("claude", clock_)),
        codex_(MakeShared<HeldHarness>("codex", clock_)),
        runner_({codex_, claude_}, clock_, stopping_.Token(), Logger("test")) {}

  RunHeadlessPromptArgs Args(std::string id, std::string harness, std::chrono::nanoseconds deadline_in = 60s) {
    return RunHeadlessPromptArgs{
        .request_id = std::move(id),
        .harness = std::move(harness),
        .prompt = "say hello",
        .deadline = json::DateTimeOffset::FromSystemTime(
            clock_.UtcNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline_in))};
  }

  // Starts a request; its answer lands in the returned slot.
  std::shared_ptr<std::optional<HeadlessPromptResponse>> Start(RunHeadlessPromptArgs args) {
    auto answer = std::make_shared<std::optional<HeadlessPromptResponse>>();
    asio::co_spawn(
        io_,
        [](HeadlessPromptRunner& runner, RunHeadlessPromptArgs args,
           std::shared_ptr<std::optional<HeadlessPromptResponse>> answer) -> asio::awaitable<void> {
          *answer = co_await runner.RunAsync(std::move(args));
        }(runner_, std::move(args), answer),
        testing_support::FailTestOnException{"run"});
    io_.restart();
    io_.poll();
    return answer;
  }
  void Advance(std::chrono::nanoseconds by) {
    clock_.Advance(by);
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50))};
  CancelSource stopping_;
  Shared<HeldHarness> claude_;
  Shared<HeldHarness> codex_;
  HeadlessPromptRunner runner_;
};

// The answers of requests that never start, in the order the runner
// checks them.
TEST_F(HeadlessPromptRunnerTest, RequestsThatCannotStartAreAnsweredAtOnce) {
  codex_->available = false;
  struct Case {
    const char* name;
    RunHeadlessPromptArgs args;
    HeadlessPromptResponse expected;
  };
  const Case cases[] = {
      {"unknown vendor", Args("r1", "gemini"), {.not_started_reason = "no_harness"}},
      {"deadline now", Args("r2", "claude", 0s), {.not_started_reason = "deadline_passed"}},
      // A request that names none reads as the earliest date: no overflow
      // on the way to the answer.
      {"no deadline", [&] {
         RunHeadlessPromptArgs args = Args("r4", "claude");
         args.deadline = json::DateTimeOffset{};
         return args;
       }(), {.not_started_reason = "deadline_passed"}},
      {"program missing", Args("r3", "codex"), {.not_started_reason = "binary_missing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Start(c.args);
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, c.expected);
  }
  EXPECT_TRUE(codex_->runs.empty());
  EXPECT_TRUE(claude_->runs.empty());
}

// A run answers its reply with the reply's cost; the name matches whatever
// its case; the harness is given the time left until the deadline; a
// schema puts the reply into structured_json.
TEST_F(HeadlessPromptRunnerTest, ARunAnswersItsReply) {
  auto plain = Start(Args("p1", "Claude", 30s));
  RunHeadlessPromptArgs schema = Args("p2", "codex", 30s);
  schema.json_schema = R"({"type":"object"})";
  auto structured = Start(schema);
  Advance(10s);
  ASSERT_TRUE(plain->has_value());
  EXPECT_EQ(**plain, (HeadlessPromptResponse{.started = true, .text = "hello", .cost_usd = 0.5}));
  ASSERT_TRUE(structured->has_value());
  EXPECT_EQ((*structured)->structured_json, "hello");
  EXPECT_EQ((*structured)->text, std::nullopt);
  EXPECT_EQ(claude_->timeouts, std::vector<std::chrono::milliseconds>{30s});
}

// Two run at once; a third waits for a slot and is answered
// deadline_passed when its deadline comes first, or cancelled when the
// server cancels it meanwhile.
TEST_F(HeadlessPromptRunnerTest, AtMostTwoRunAndTheOthersWaitUntilTheirDeadline) {
  auto first = Start(Args("a", "claude"));
  auto second = Start(Args("b", "codex"));
  auto late = Start(Args("c", "claude", 5s));
  auto cancelled = Start(Args("d", "claude"));
  runner_.Cancel("not-in-flight");
  runner_.Cancel("d");
  io_.restart();
  io_.poll();
  ASSERT_TRUE(cancelled->has_value());
  EXPECT_EQ(**cancelled, (HeadlessPromptResponse{.error = "cancelled"}));
  Advance(5s);
  ASSERT_TRUE(late->has_value());
  EXPECT_EQ(**late, (HeadlessPromptResponse{.not_started_reason = "deadline_passed"}));
  EXPECT_FALSE(first->has_value());
  Advance(5s);
  EXPECT_TRUE(first->has_value());
  EXPECT_TRUE(second->has_value());
  EXPECT_EQ(claude_->runs, std::vector<std::string>{"a"});
}

// A second request of an id in flight is refused and the first goes on,
// still cancellable; once it ended the id is free again.
TEST_F(HeadlessPromptRunnerTest, ARequestIdRunsOnceAtATime) {
  auto first = Start(Args("same", "claude"));
  auto again = Start(Args("same", "codex"));
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(**again, (HeadlessPromptResponse{.error = "request id already in flight"}));
  runner_.Cancel("same");
  io_.restart();
  io_.poll();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, (HeadlessPromptResponse{.started = true, .failure_kind = "process_failure", .error = "cancelled"}));
  auto later = Start(Args("same", "codex"));
  Advance(10s);
  ASSERT_TRUE(later->has_value());
  EXPECT_EQ((*later)->text, "hello");
}

// How a started run that did not answer its reply is told: the deadline
// ending it, the harness's classified failure (usage counted), a harness
// that throws, and the daemon's stop.
TEST_F(HeadlessPromptRunnerTest, StartedRunsThatFailAreAnsweredByHowTheyEnded) {
  auto overdue = Start(Args("slow", "claude", 4s));
  Advance(4s);
  ASSERT_TRUE(overdue->has_value());
  EXPECT_EQ(**overdue, (HeadlessPromptResponse{.started = true, .failure_kind = "deadline", .error = "deadline"}));

  codex_->outcome = ClaudeCliOutcome{.failure = ClaudeCliFailure::kNotSignedIn,
                                     .usage = ClaudeCliUsage{.input_tokens = 1, .output_tokens = 2,
                                                             .cache_read_tokens = 3, .cache_write_tokens = 4},
                                     .subtype = "success"};
  auto refused = Start(Args("login", "codex"));
  Advance(10s);
  ASSERT_TRUE(refused->has_value());
  EXPECT_EQ(**refused, (HeadlessPromptResponse{.started = true,
                                               .input_tokens = 8,
                                               .output_tokens = 2,
                                               .failure_kind = "not_signed_in",
                                               .error = "not_signed_in"}));

  claude_->throws = true;
  auto broken = Start(Args("broken", "claude"));
  Advance(10s);
  ASSERT_TRUE(broken->has_value());
  EXPECT_EQ(**broken,
            (HeadlessPromptResponse{.started = true, .failure_kind = "process_failure", .error = "harness broke"}));

  auto stopped = Start(Args("stop", "codex"));
  stopping_.Cancel();
  io_.restart();
  io_.poll();
  ASSERT_TRUE(stopped->has_value());
  EXPECT_EQ((*stopped)->error, "cancelled");
}

// Only the vendors whose program is here now are advertised, in order.
TEST_F(HeadlessPromptRunnerTest, AdvertisesTheVendorsWhoseProgramIsHere) {
  EXPECT_EQ(runner_.AdvertisedHarnesses(), (std::vector<std::string>{"claude", "codex"}));
  claude_->available = false;
  EXPECT_EQ(runner_.AdvertisedHarnesses(), (std::vector<std::string>{"codex"}));
  EXPECT_THROW(HeadlessPromptRunner({claude_, MakeShared<HeldHarness>("CLAUDE", clock_)}, clock_, {},
                                    Logger("test")),
               std::invalid_argument);
}

TEST(HeadlessDeadlineMarginTest, RunnerTimeoutLeavesTheCleanUpAllowance) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));
  ManualClock clock(now);
  auto in = [&](std::chrono::milliseconds from_now) { return json::DateTimeOffset::FromSystemTime(now + from_now); };
  struct Case {
    json::DateTimeOffset deadline;
    std::chrono::milliseconds cap;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {in(1s), 60s, 0ms},
      {in(-5s), 60s, 0ms},
      {in(10s), 60s, 8s},
      {in(std::chrono::hours(1)), 60s, 60s},
      {json::DateTimeOffset{}, 60s, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.count());
    EXPECT_EQ(HeadlessDeadlineMargin::RunnerTimeout(c.deadline, c.cap, clock), c.expected);
  }
}

}  // namespace
}  // namespace drav
