#include "recording/grok_bot/grok_bot_watcher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "core/fs/shared_read.h"
#include "core/http/curl_transport.h"
#include "recording/redaction/secret_redactor.h"
#include "tests/support/flock_holder.h"
#include "tests/support/grok_bot_gateway_stand_in.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::GrokBotStandInEntry;

// 2026-12-19T00:00:00Z in Unix milliseconds.
constexpr int64_t kWatchDay = 1'797'638'400'000;
constexpr int64_t kWatchHour = 3'600'000;

// Keeps every line as it is, or holds (times out) the lines that contain
// `hold`.
class ScriptedGrokBotRedaction final : public ILineRedaction {
 public:
  RedactionOutcome Redact(std::string_view line, int attempts) const override {
    attempts_.push_back(attempts);
    RedactionOutcome outcome;
    if (!hold.empty() && line.find(hold) != std::string::npos) {
      outcome.line = std::string(SecretRedactor::kOversizeLossLine);
      outcome.loss = RedactionLossReason::kRegexTimeout;
    } else {
      outcome.line = std::string(line);
    }
    return outcome;
  }
  std::string hold;
  // Told from the watcher's loop, read by the test on the same loop.
  mutable std::vector<int> attempts_;
};

class GrokBotWatcherTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    home_ = (root_ / "home").string();
    fs::create_directories(home_ + "/sand-data");
    clock_.SetUtcNow(std::chrono::system_clock::time_point(std::chrono::milliseconds(kWatchDay + 30 * kWatchHour)));
  }

  GrokBotWatcher& Watcher(const Clock& clock) {
    ProfileContext context;
    context.resolved.server_url = server_.Url("/hub/");
    context.resolved.profile_name = "default";
    server_client_ = std::make_unique<testing_support::FixedHttpClient>(
        HttpClient("server", std::make_shared<CurlTransport>(io_, TransportOptions{})));
    watcher_ = std::make_unique<GrokBotWatcher>(
        ConfigRoot((root_ / "config").string()), context, home_, *server_client_,
        HttpClient("gateway", std::make_shared<CurlTransport>(io_, TransportOptions{})), runner_, clock, redaction_);
    return *watcher_;
  }
  GrokBotWatchOutcome Run(GrokBotWatchOptions options, const Clock& clock) {
    return testing::RunOn(io_, Watcher(clock).RunAsync(std::move(options),
                                                       [this](std::string_view line) { log_.emplace_back(line); }, {}));
  }
  static GrokBotWatchOptions Once(std::chrono::minutes gap = 120min, bool dry_run = false) {
    return GrokBotWatchOptions(std::nullopt, std::nullopt, std::nullopt, {}, gap, true, dry_run);
  }
  std::vector<testing::ReceivedRequest> HookPosts() const {
    std::vector<testing::ReceivedRequest> posts = server_.requests();
    return posts;
  }
  std::string Read(const std::string& path) const {
    Result<std::string> text = SharedFileText::ReadAllTextShared(path);
    return text ? *text : "<none>";
  }
  std::string StatePath() const {
    return GrokBotStateStore::For(ConfigRoot((root_ / "config").string()), server_.Url("/hub/"), "default").path();
  }

  boost::asio::io_context io_;
  testing_support::ManualClock clock_;
  ProcessRunner runner_;
  ScriptedGrokBotRedaction redaction_;
  std::string home_;
  std::vector<std::string> log_;
  std::mutex statuses_mutex_;
  std::map<std::string, int> statuses_;
  testing::HttpTestServer server_{[this](const testing::ReceivedRequest& request) {
    std::lock_guard lock(statuses_mutex_);
    const auto scripted = statuses_.find(request.target);
    return testing::TestResponse{.status = scripted == statuses_.end() ? 200 : scripted->second};
  }};
  testing_support::GrokBotGatewayStandIn gateway_{"tok-w"};
  std::unique_ptr<testing_support::FixedHttpClient> server_client_;
  std::unique_ptr<GrokBotWatcher> watcher_;
};

TEST_F(GrokBotWatcherTest, ACycleRecordsEachQuietGapAsASessionAndResumesFromTheSavedState) {
  gateway_.SetChat("chat-a", {{1, kWatchDay + 10 * kWatchHour, "hi"},
                              {2, kWatchDay + 10 * kWatchHour + 300'000, "again", "assistant"},
                              {3, kWatchDay + 13 * kWatchHour, "later"}});
  gateway_.WriteDescriptor(home_ + "/sand-data/gateway.json");
  ASSERT_EQ(Run(Once(), clock_), GrokBotWatchOutcome::kCompleted) << ::testing::PrintToString(log_);

  const std::vector<testing::ReceivedRequest> posts = HookPosts();
  std::vector<std::string> targets;
  for (const auto& post : posts) targets.push_back(post.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/hub/hooks/session-start/grok-bot", "/hub/hooks/transcript",
                                               "/hub/hooks/session-end/grok-bot", "/hub/hooks/session-start/grok-bot",
                                               "/hub/hooks/transcript", "/hub/hooks/session-end/grok-bot"}));
  ASSERT_EQ(posts.size(), 6u);
  const std::string first = GrokBotSessionizer::SessionId("chat-a", "entry-1");
  EXPECT_EQ(posts[0].body,
            R"({"session_id":")" + first +
                R"(","started_at":"2026-12-19T10:00:00.0000000\u002B00:00","default_visibility":"private",)"
                R"("home_dir":")" +
                home_ + R"("})");
  EXPECT_NE(posts[1].body.find(R"("line_numbers":[1,2],"vendor":"grok-bot","strict":true})"), std::string::npos);
  EXPECT_EQ(posts[2].body,
            R"({"session_id":")" + first + R"(","ended_at":"2026-12-19T10:05:00.0000000\u002B00:00","reason":"idle"})");
  EXPECT_NE(posts[4].body.find(R"("line_numbers":[3])"), std::string::npos);
  EXPECT_EQ(Read(StatePath()), R"({"bots":{"chat-a":{"lastSeq":3}}})");
  const std::string status = Read((root_ / "config/grok-bot/watch.json").string());
  EXPECT_NE(
      status.find(R"("server":"http://127.0.0.1:)" + std::to_string(server_.port()) +
                  R"(","profile":"default",)"
                  R"("accepted":"2026-12-20T06:00:00.0000000\u002B00:00","failure":null,"cycled":true,"unread":0})"),
      std::string::npos)
      << status;
  EXPECT_NE(std::find(log_.begin(), log_.end(), "send 2 entries (seq 1..2) to " + first), log_.end());
  EXPECT_EQ(log_.front(), "watching the gateway at " + home_ + "/sand-data/gateway.json, posting to http://127.0.0.1:" +
                              std::to_string(server_.port()) + ", gap 120 min, 0 chat(s) in state");

  // A later run starts from the saved state and sends nothing again.
  log_.clear();
  ASSERT_EQ(Run(Once(), clock_), GrokBotWatchOutcome::kCompleted);
  EXPECT_EQ(HookPosts().size(), 6u);
  EXPECT_EQ(log_.front().substr(log_.front().rfind(", ")), ", 1 chat(s) in state");
}

TEST_F(GrokBotWatcherTest, ARefusedCallFailsTheCycleWithItsTextAndKeepsWhatWasAccepted) {
  gateway_.SetChat("chat-a", {{1, kWatchDay + 10 * kWatchHour, "hi"}});
  gateway_.WriteDescriptor(home_ + "/sand-data/gateway.json");
  const std::string session = GrokBotSessionizer::SessionId("chat-a", "entry-1");
  struct Case {
    std::string target;
    int status;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"/hub/hooks/session-start/grok-bot", 401, std::string(GrokBotWatcher::kSignInRefused)},
      {"/hub/hooks/session-start/grok-bot", 409, "hooks/session-start/grok-bot answered 409 for session " + session},
      {"/hub/hooks/transcript", 400, "hooks/transcript answered 400 for session " + session},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.status));
    {
      std::lock_guard lock(statuses_mutex_);
      statuses_ = {{c.target, c.status}};
    }
    log_.clear();
    EXPECT_EQ(Run(Once(), clock_), GrokBotWatchOutcome::kFailed);
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_.back(), c.failure + "; retrying with backoff, next in 10s");
    const boost::json::value status = boost::json::parse(Read((root_ / "config/grok-bot/watch.json").string()));
    EXPECT_EQ(status.at("failure"), boost::json::value(c.failure));
  }
  // The session start the last case's server accepted stays saved.
  EXPECT_NE(Read(StatePath()).find(R"("lastSeq":-1,"open":{"sessionId":")" + session), std::string::npos);
}

TEST_F(GrokBotWatcherTest, AHeldLineHoldsItsChatUntilItClears) {
  gateway_.SetChat("chat-a", {{1, kWatchDay + 10 * kWatchHour, "needs-time"}});
  gateway_.SetChat("chat-b", {{1, kWatchDay + 10 * kWatchHour, "fine"}});
  gateway_.WriteDescriptor(home_ + "/sand-data/gateway.json");
  redaction_.hold = "needs-time";
  GrokBotWatchOptions options(std::nullopt, std::nullopt, std::nullopt, 1h, {}, false, false);
  CancelSource stop;
  // The clock stands still between cycles until the test moves it.
  auto& watcher = Watcher(clock_);
  bool done = false;
  boost::asio::co_spawn(io_,
                        watcher.RunAsync(
                            options, [this](std::string_view l) { log_.emplace_back(l); }, stop.Token()),
                        [&](std::exception_ptr, GrokBotWatchOutcome) { done = true; });
  auto transcripts = [&] {
    size_t count = 0;
    for (const auto& post : HookPosts()) count += post.target == "/hub/hooks/transcript";
    return count;
  };
  // Waiting for the next cycle: the other chat's session has ended and only
  // the wait between cycles is armed.
  const std::string other_ended = "end session " + GrokBotSessionizer::SessionId("chat-b", "entry-1");
  ASSERT_TRUE(testing_support::WaitUntil(io_, [&] {
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.starts_with(other_ended); }) &&
           clock_.WaiterCount() == 1;
  })) << ::testing::PrintToString(log_);
  EXPECT_EQ(transcripts(), 1u);
  const std::string held =
      "chat chat-a: entry seq 1 could not be cleared of secrets in time; nothing more is sent "
      "for this chat until it can";
  EXPECT_EQ(std::count(log_.begin(), log_.end(), held), 1);
  // Later attempts come after the hold's delay and log nothing until the line clears.
  clock_.Advance(1h);
  ASSERT_TRUE(
      testing_support::WaitUntil(io_, [&] { return redaction_.attempts_.size() >= 3 && clock_.WaiterCount() == 1; }));
  EXPECT_EQ(redaction_.attempts_, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(std::count(log_.begin(), log_.end(), held), 1);
  redaction_.hold.clear();
  clock_.Advance(1h);
  ASSERT_TRUE(testing_support::WaitUntil(io_, [&] { return transcripts() == 2; }));
  EXPECT_NE(std::find(log_.begin(), log_.end(), "chat chat-a: its held entry is cleared; sending resumes"), log_.end());
  stop.Cancel();
  ASSERT_TRUE(testing_support::WaitUntil(io_, [&] { return done; }));
}

TEST_F(GrokBotWatcherTest, RunsAreGatedBeforeTheyTouchAnything) {
  const std::string lock_dir = (root_ / "config/grok-bot").string();
  EXPECT_EQ(Run(Once(30min), clock_), GrokBotWatchOutcome::kGapNeedsDryRun);
  EXPECT_FALSE(fs::exists(lock_dir));
  EXPECT_EQ(Run(Once(), clock_), GrokBotWatchOutcome::kNoSource);
  EXPECT_FALSE(fs::exists(lock_dir));

  // A dry run with another gap reads and plans but sends and saves nothing.
  gateway_.SetChat("chat-a", {{1, kWatchDay + 10 * kWatchHour, "hi"}, {2, kWatchDay + 11 * kWatchHour, "more"}});
  gateway_.WriteDescriptor(home_ + "/sand-data/gateway.json");
  ASSERT_EQ(Run(Once(30min, true), clock_), GrokBotWatchOutcome::kCompleted);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(lock_dir));
  EXPECT_NE(std::find(log_.begin(), log_.end(), "Bot chat-a (chat-a): 2 entries read, 6 call(s) planned"), log_.end())
      << ::testing::PrintToString(log_);
  EXPECT_NE(std::find(log_.begin(), log_.end(),
                      "  would end session " + GrokBotSessionizer::SessionId("chat-a", "entry-1") +
                          " at 2026-12-19T10:00:00.0000000+00:00"),
            log_.end());

  // Another sending watcher holds the lock: this one leaves its status alone.
  ASSERT_TRUE(fs::create_directories(lock_dir));
  fs::permissions(lock_dir, fs::perms::owner_all);
  std::ofstream(lock_dir + "/watch.json") << "theirs";
  testing_support::FlockHolder other(lock_dir + "/watch.lock");
  EXPECT_EQ(Run(Once(), clock_), GrokBotWatchOutcome::kAlreadyRunning);
  EXPECT_EQ(Read(lock_dir + "/watch.json"), "theirs");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(GrokBotWatcherTest, FailuresBackOffAndAreLoggedOncePerText) {
  const std::string script = (root_ / "descriptor").string();
  std::ofstream(script) << "#!/bin/sh\nn=$(($(cat \"$1\" 2>/dev/null || echo 0) + 1)); echo $n > \"$1\"\n"
                        << "if [ $n -le 3 ]; then printf '{\"port\":" << gateway_.port()
                        << ",\"token\":\"wrong\"}'; exit 0; fi\n"
                        << "if [ $n -eq 4 ]; then echo gone >&2; exit 1; fi\n"
                        << "printf '{\"port\":" << gateway_.port() << ",\"token\":\"tok-w\"}'\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  testing_support::FakeTime time;
  time.SetUtcNow(clock_.UtcNow());
  CancelSource stop;
  GrokBotWatcher& watcher = Watcher(time);
  const GrokBotWatchOptions options(std::nullopt, script + " " + (root_ / "count").string(), home_, {}, {}, false,
                                    false);
  const GrokBotWatchOutcome outcome = testing::RunOn(io_, watcher.RunAsync(
                                                              options,
                                                              [&](std::string_view line) {
                                                                log_.emplace_back(line);
                                                                if (line.starts_with("recovered")) stop.Cancel();
                                                              },
                                                              stop.Token()));
  EXPECT_EQ(outcome, GrokBotWatchOutcome::kStopped);
  EXPECT_EQ(log_,
            (std::vector<std::string>{"watching the gateway via the configured command, posting to http://127.0.0.1:" +
                                          std::to_string(server_.port()) + ", gap 120 min, 0 chat(s) in state",
                                      "gateway listAgents answered 401; retrying with backoff, next in 10s",
                                      "the Grok Bot gateway command exited 1: gone; retrying with backoff, next in 80s",
                                      "recovered after 4 failed cycle(s)"}));
  ASSERT_GE(time.waits.size(), 4u);
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(time.waits.begin(), time.waits.begin() + 4),
            (std::vector<std::chrono::milliseconds>{10s, 20s, 40s, 80s}));
}

TEST(GrokBotBackoffTest, DelaysDoubleFromTheIntervalUpToFiveMinutes) {
  const std::vector<std::pair<int, std::chrono::seconds>> cases = {{0, 5s},   {1, 10s},   {2, 20s},    {5, 160s},
                                                                   {6, 300s}, {30, 300s}, {4000, 300s}};
  for (const auto& [failures, delay] : cases) {
    EXPECT_EQ(GrokBotBackoff{.failures = failures}.NextDelay(), delay) << failures;
  }
  EXPECT_EQ(GrokBotWatchOptions(std::nullopt, std::nullopt, std::nullopt, -1s, 0s, false, false),
            GrokBotWatchOptions());
  EXPECT_EQ(GrokBotWatcher::DestinationOf("https://drav.example:443/x"), "https://drav.example");
  EXPECT_EQ(GrokBotWatcher::DestinationOf("http://drav.example:8080/"), "http://drav.example:8080");
  EXPECT_EQ(GrokBotWatcher::DestinationOf("not a url"), "an unnamed server");
}

}  // namespace
}  // namespace drav
