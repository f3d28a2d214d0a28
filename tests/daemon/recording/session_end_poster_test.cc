/*
 * Posts session ends to a local HTTP server through SessionEndPoster and checks the returned
 * delivery, the hooks left in the on-disk spool, the log line and any what's-done run. A test sets
 * the server's answer through the fixture's fields, then calls Post, which builds a new poster and
 * pumps io_ until the coroutine finishes. The poster and Spool() share one config directory and
 * server URL, so the test reads back what the poster stored.
 */
#include "daemon/recording/session_end_poster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/clock.h"
#include "core/http/curl_transport.h"
#include "core/recording/hook_spool.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

using testing_support::FixedHttpClient;
using testing_support::LineLog;

// Records each requested run as "session/vendor" and starts nothing, so a test can count the runs.
class WhatsDone final : public IWhatsDoneGenerator {
 public:
  void Start(std::string session_id, std::string vendor) override { runs.push_back(session_id + "/" + vendor); }
  std::vector<std::string> runs;
};

class SessionEndPosterTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(root_ / "config");
  }

  HookSpool Spool() const {
    return HookSpool(ConfigRoot((root_ / "config").string()), clock_, server_.Url(""), SystemAtomicWriteCalls());
  }

  // Returns kLost when no result arrives, after the expectation above it has already failed the
  // test.
  SessionEndDelivery Post(const std::string& body = R"({"session_id":"s1"})") {
    SessionEndPoster poster(ConfigRoot((root_ / "config").string()), server_.Url(""), http_, clock_, log_, whats_done_,
                            SystemAtomicWriteCalls());
    std::optional<SessionEndDelivery> delivery;
    boost::asio::co_spawn(io_, poster.PostAsync("s1", "claude", body, "Process-exit"),
                          [&](std::exception_ptr, SessionEndDelivery value) { delivery = value; });
    // Steps the clock while the answer is out: the post's own 15 s bound.
    for (int step = 0; step < 40; ++step) {
      if (testing_support::WaitUntil(
              io_, [&] { return delivery.has_value(); }, 200ms))
        break;
      // Reached only when 200 ms of real time pass without a result, so a prompt answer leaves the
      // clock alone. Fifteen steps reach the 15 s bound in about 3 s of real time, and forty steps
      // end a stuck post after about 8 s.
      clock_.Advance(1s);
    }
    EXPECT_TRUE(delivery.has_value());
    return delivery.value_or(SessionEndDelivery::kLost);
  }
  // Matches whole lines in a log that keeps growing over a test's posts, so a line from an earlier
  // post counts too.
  bool Logged(const std::string& line) const {
    for (const std::string& written : log_.Lines()) {
      if (written == line) return true;
    }
    return false;
  }

  std::atomic<int> status_{200};
  std::string answer_body_;
  std::atomic<bool> hang_{false};
  // Declared after the fields its handler reads, so they are built before the server and destroyed
  // after it.
  testing::HttpTestServer server_{[this](const testing::ReceivedRequest&) {
    testing::TestResponse response;
    response.status = status_;
    response.body = answer_body_;
    if (hang_) response.delay = 60s;
    return response;
  }};
  boost::asio::io_context io_;
  testing_support::ManualClock clock_{SystemClock().UtcNow()};
  FixedHttpClient http_{HttpClient("test", std::make_shared<CurlTransport>(io_, TransportOptions{}))};
  LineLog log_;
  WhatsDone whats_done_;
};

TEST_F(SessionEndPosterTest, StatusesDecideBetweenDeliveredSpooledAndRejected) {
  struct Case {
    int status;
    SessionEndDelivery delivery;
    bool spooled;
    std::string line;
  };
  // An end that is spooled for a later drain still counts as kDelivered; the 404 is the one case
  // that is neither accepted nor kept.
  const std::vector<Case> cases = {
      {200, SessionEndDelivery::kDelivered, false, "Process-exit session-end POST succeeded"},
      {404, SessionEndDelivery::kRejected, false, "Process-exit session-end POST returned HTTP 404"},
      {401, SessionEndDelivery::kDelivered, true,
       "Process-exit session-end POST returned HTTP 401; spooled for the next drain"},
      {408, SessionEndDelivery::kDelivered, true,
       "Process-exit session-end POST returned HTTP 408; spooled for the next drain"},
      {429, SessionEndDelivery::kDelivered, true,
       "Process-exit session-end POST returned HTTP 429; spooled for the next drain"},
      {503, SessionEndDelivery::kDelivered, true,
       "Process-exit session-end POST returned HTTP 503; spooled for the next drain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Clears the previous case's spool. The entry kept after the 401, for example, would make the
    // 408 case queue behind it without posting.
    std::filesystem::remove_all(root_ / "config");
    std::filesystem::create_directories(root_ / "config");
    status_ = c.status;
    EXPECT_EQ(Post(), c.delivery);
    EXPECT_EQ(Spool().HasBacklog("s1"), c.spooled);
    EXPECT_TRUE(Logged(c.line)) << (log_.Lines().empty() ? "" : log_.Lines().back());
  }
  const std::vector<testing::ReceivedRequest> received = server_.requests();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front().target, "/hooks/session-end/claude");
  EXPECT_EQ(received.front().body, R"({"session_id":"s1"})");
}

TEST_F(SessionEndPosterTest, AnEndBehindSpooledHooksIsSpooledWithoutAPost) {
  // The earlier hook must reach the server first, so the end joins the queue even though the
  // server would answer 200.
  ASSERT_TRUE(Spool().Append("s1", "stop", R"({"session_id":"s1"})"));
  EXPECT_EQ(Post(), SessionEndDelivery::kDelivered);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(Logged("Process-exit session-end queued behind the session's spooled hooks; spooled for the next drain"));
}

TEST_F(SessionEndPosterTest, AnUnansweredPostIsSpooledAfterFifteenSeconds) {
  hang_ = true;
  EXPECT_EQ(Post(), SessionEndDelivery::kDelivered);
  EXPECT_TRUE(Logged("Process-exit session-end POST timed out after 15s; spooled for the next drain"));
  EXPECT_TRUE(Spool().HasBacklog("s1"));
}

TEST_F(SessionEndPosterTest, TheServerAsksForTheWhatsDoneRunOnlyWithTrue) {
  // The expected counts are cumulative, as whats_done_ lives through the loop: the first body adds
  // one run and the other three, the empty one included, leave it at 1.
  for (const auto& [body, runs] : std::vector<std::pair<std::string, size_t>>{
           {R"({"generate_whats_done":true})", 1}, {R"({"generate_whats_done":false})", 1}, {"{}", 1}, {"", 1}}) {
    SCOPED_TRACE(body);
    answer_body_ = body;
    EXPECT_EQ(Post(), SessionEndDelivery::kDelivered);
    EXPECT_EQ(whats_done_.runs.size(), runs);
  }
  EXPECT_EQ(whats_done_.runs.front(), "s1/claude");
}

}  // namespace
}  // namespace drav
