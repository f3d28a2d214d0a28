/*
 * Runs HarnessTitleClient's post, fallback and probe calls against loopback servers and checks
 * both the outcome and the requests that arrived. Each test builds a TitleServer from one or two
 * answer functions, then drives a client coroutine to its end on the fixture's io_context. The
 * fixture's HttpClient goes through a real CurlTransport, while budgets are read from a
 * LaggingClock that an answer function can move on. HTTP statuses and unreachable servers come
 * back as outcome values; the error side of Result is expected for cancellation alone. The last
 * two tests need no server and cover cutting text by UTF-16 units and comparing posts.
 */
#include "core/http/harness_title_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <string>
#include <vector>

#include "core/http/curl_transport.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;
using Outcome = HarnessTitleOutcome;

// The one 404 body that means "route present, session unknown". The match is exact: the tables
// below show that an upper-case code, a nested object, an array or truncated JSON all count as a
// missing route instead.
constexpr std::string_view kSessionNotFoundBody = R"({"error":"session_not_found"})";

// A clock whose steady reading the server moves on as it answers, as if the
// request had taken that long; its waits and time limits stay where they
// were, so the moved reading cuts no request short.
class LaggingClock final : public testing_support::ManualClock {
 public:
  SteadyTime SteadyNow() const override { return ManualClock::SteadyNow() + lag.load(); }
  // Atomic so that an answer function can store a new lag while the client reads the clock, even
  // if the two run on different threads.
  std::atomic<std::chrono::nanoseconds> lag{std::chrono::nanoseconds(0)};
};

// A loopback server that answers the current and the older route as told.
class TitleServer {
 public:
  using Answer = std::function<TestResponse(const ReceivedRequest&)>;

  // An empty legacy function stands for a server without the older route. Both functions are moved
  // into the handler, but whatever they capture by reference must outlive the server.
  TitleServer(Answer current, Answer legacy = {})
      : server_([current = std::move(current), legacy = std::move(legacy)](const ReceivedRequest& request) {
          if (request.target == "/hooks/harness-title") return current(request);
          if (request.target == "/hooks/set-title" && legacy) return legacy(request);
          // Reached for an unexpected path, or for the older route when it has no function. No
          // table lists 599 as a route's answer, so a stray request cannot pass for an accepted
          // post.
          return TestResponse{.status = 599};
        }) {}

  std::string BaseUrl() const {
    std::string url = server_.Url("/");
    url.pop_back();  // callers pass the base URL without its trailing "/"
    return url;
  }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }

 private:
  HttpTestServer server_;
};

// Leaves the change time empty, so the body of such a post has no "changed_at" member.
HarnessTitlePost Titled(std::string title, HarnessTitleKind kind = HarnessTitleKind::kAuto) {
  return HarnessTitlePost{std::move(title), kind, std::nullopt};
}

TestResponse Status(int status, std::string body = "") { return TestResponse{.status = status, .body = std::move(body)}; }

class HarnessTitleClientTest : public ::testing::Test {
 protected:
  // The client takes the token before the budget, the reverse of this helper's order. Because
  // time_ is the clock handed over, a lag set by an answer function counts against the budget.
  Result<Outcome> PostOrFallBack(const TitleServer& server, HarnessTitlePost post,
                                 std::optional<std::chrono::milliseconds> budget = std::nullopt,
                                 CancelToken cancel = {}) {
    return RunOn(io_, HarnessTitleClient::PostOrFallBackAsync(client_, time_, server.BaseUrl(), "sess-1",
                                                              std::move(post), std::move(cancel), budget, false));
  }
  // Asks the current route only, so a missing route shows as kRouteMissing instead of leading to a
  // second request.
  Result<Outcome> Post(const TitleServer& server, HarnessTitlePost post, CancelToken cancel = {}) {
    return RunOn(io_, HarnessTitleClient::PostAsync(client_, time_, server.BaseUrl(), "sess-1", std::move(post),
                                                    std::move(cancel), std::nullopt, false));
  }
  // The value inside the Result has three states: true, false, or nullopt when the answer does not
  // settle the question.
  Result<std::optional<bool>> Probe(const TitleServer& server, CancelToken cancel = {}) {
    return RunOn(io_, HarnessTitleClient::ServerRecordsHarnessTitlesAsync(client_, time_, server.BaseUrl(), 10s,
                                                                          std::move(cancel)));
  }

  // Must stay above client_: the transport is built from io_ in client_'s initialiser, and reverse
  // destruction then ends the client before the loop it uses.
  boost::asio::io_context io_;
  HttpClient client_{"test", std::make_shared<CurlTransport>(io_, TransportOptions{})};
  // One clock per test, so a lag set during one call is still there for the next.
  LaggingClock time_;
};

TEST_F(HarnessTitleClientTest, PostsTheHookBodyAsJson) {
  TitleServer server([](const ReceivedRequest&) { return Status(204); });
  // 2024-03-01T12:00:00+02:00 is 10:00 UTC.
  const auto changed = json::DateTimeOffset::Parse("2024-03-01T12:00:00+02:00");
  ASSERT_TRUE(changed);
  struct Case {
    HarnessTitlePost post;
    std::string body;
  };
  // Bodies are compared as whole strings, so member order counts as well as content. An absent
  // change time leaves its member out instead of writing null, and a present one is written in
  // UTC.
  const std::vector<Case> cases = {
      {{"Fix the build", HarnessTitleKind::kRename, changed},
       R"({"session_id":"sess-1","title":"Fix the build","kind":"rename","changed_at":"2024-03-01T10:00:00+00:00"})"},
      {{"Fix the build", HarnessTitleKind::kAuto, std::nullopt},
       R"({"session_id":"sess-1","title":"Fix the build","kind":"auto"})"},
      // Any kind other than a rename is sent as "auto".
      {{"x", static_cast<HarnessTitleKind>(7), std::nullopt}, R"({"session_id":"sess-1","title":"x","kind":"auto"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Post(server, c.post).value(), Outcome::kPosted);
    // One server serves all the cases, so the last request is this case's. It is copied because
    // requests() returns its vector by value, and a reference into that temporary would dangle.
    const ReceivedRequest sent = server.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.Header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(HarnessTitleClientTest, MapsTheCurrentRoutesAnswers) {
  struct Case {
    TestResponse answer;
    Outcome outcome;
  };
  // The body matters only for a 404: a 202 with "not json" is still a success. Of the 4xx answers,
  // 400, 403 and 422 are refusals, while 401 and 409 are failures like a 500.
  const std::vector<Case> cases = {
      {Status(200), Outcome::kPosted},
      {Status(202, "not json"), Outcome::kPosted},
      {Status(404, std::string(kSessionNotFoundBody)), Outcome::kSessionNotFound},
      {Status(404, R"({"error":"SESSION_NOT_FOUND"})"), Outcome::kRouteMissing},
      {Status(404, R"({"error":{"code":"session_not_found"}})"), Outcome::kRouteMissing},
      {Status(404, R"(["session_not_found"])"), Outcome::kRouteMissing},
      {Status(404, "<html><body>Not Found</body></html>"), Outcome::kRouteMissing},
      {Status(404, ""), Outcome::kRouteMissing},
      {Status(404, R"({"error":"session_not_found")"), Outcome::kRouteMissing},
      {Status(400), Outcome::kRefused},
      {Status(403), Outcome::kRefused},
      {Status(422), Outcome::kRefused},
      {Status(401), Outcome::kFailed},
      {Status(409), Outcome::kFailed},
      {Status(500), Outcome::kFailed},
      {Status(302), Outcome::kFailed},
  };
  for (const Case& c : cases) {
    // A fresh server per case. Its function refers to the loop's c, which outlives the server
    // because both end with the iteration.
    TitleServer server([&](const ReceivedRequest&) { return c.answer; });
    // A refusal or failure must arrive as an outcome, so the check before the dereference fails if
    // a status were turned into an error.
    auto outcome = Post(server, Titled("t"));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, c.outcome) << c.answer.status << " " << c.answer.body;
  }
}

TEST_F(HarnessTitleClientTest, FallsBackToTheOlderRouteOnlyWhenTheCurrentOneIsMissing) {
  struct Case {
    TestResponse current;
    std::optional<TestResponse> legacy;  // none: the older route must not be asked
    Outcome outcome;
  };
  // Only a 404 without the session code opens the older route. The codes are then read differently
  // there: a 404 with session_not_found is kSessionNotFound from the current route but kFailed
  // from the older one.
  const std::vector<Case> cases = {
      {Status(200), std::nullopt, Outcome::kPosted},
      {Status(404, std::string(kSessionNotFoundBody)), std::nullopt, Outcome::kSessionNotFound},
      {Status(403), std::nullopt, Outcome::kRefused},
      {Status(500), std::nullopt, Outcome::kFailed},
      {Status(404, "<html>Not Found</html>"), Status(200), Outcome::kPostedToLegacyRoute},
      {Status(404), Status(400), Outcome::kRefused},
      {Status(404), Status(403), Outcome::kRefused},
      // 422 is a refusal on the current route only.
      {Status(404), Status(422), Outcome::kFailed},
      {Status(404), Status(404, std::string(kSessionNotFoundBody)), Outcome::kFailed},
      {Status(404), Status(500), Outcome::kFailed},
  };
  for (const Case& c : cases) {
    TitleServer server([&](const ReceivedRequest&) { return c.current; },
                       [&](const ReceivedRequest&) { return c.legacy.value_or(Status(599)); });
    auto outcome = PostOrFallBack(server, Titled("t"));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, c.outcome) << c.current.status;
    // The count proves the route choice where the outcome cannot: a 500 gives kFailed with or
    // without a needless second request.
    EXPECT_EQ(server.requests().size(), c.legacy ? 2u : 1u) << c.current.status;
  }
}

TEST_F(HarnessTitleClientTest, TheOlderRouteGetsSessionAndTitleCutTo120Units) {
  TitleServer server([](const ReceivedRequest&) { return Status(404); }, [](const ReceivedRequest&) { return Status(200); });
  // 200 letters are 200 UTF-16 units: the current route must get them whole and the older one only
  // the first 120.
  const std::string title(200, 'a');
  // A rename with a change time is used so that both have something to lose on the older route.
  ASSERT_EQ(PostOrFallBack(server, {title, HarnessTitleKind::kRename, json::DateTimeOffset{}}).value(),
            Outcome::kPostedToLegacyRoute);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("\"title\":\"" + title + "\""), std::string::npos);
  EXPECT_EQ(requests[1].target, "/hooks/set-title");
  // The exact match also proves that neither "kind" nor "changed_at" is sent to the older route.
  EXPECT_EQ(requests[1].body, R"({"session_id":"sess-1","title":")" + std::string(120, 'a') + R"("})");
}

TEST_F(HarnessTitleClientTest, NoSecondRequestWhenTheFirstUsedTheWholeBudget) {
  TitleServer server(
      [this](const ReceivedRequest&) {
        // The clock moves before the 404 goes out, so on its arrival 5s of the 5s budget are gone.
        // Nothing is left for the older route, and the result is kFailed, not kRouteMissing.
        time_.lag = 5s;
        return Status(404);
      },
      [](const ReceivedRequest&) { return Status(200); });
  EXPECT_EQ(PostOrFallBack(server, Titled("t"), 5s).value(), Outcome::kFailed);
  EXPECT_EQ(server.requests().size(), 1u);

  // With a moment left the older route is asked.
  TitleServer slow(
      [this](const ReceivedRequest&) {
        // Adds to the lag instead of setting it, since the first half left it at 5s. This call
        // starts at 5s and sees 9.9s after the answer: 4.9s used, 100ms left. Storing 4900ms
        // outright would turn the steady clock back.
        time_.lag = time_.lag.load() + 4900ms;
        return Status(404);
      },
      [](const ReceivedRequest&) { return Status(200); });
  EXPECT_EQ(PostOrFallBack(slow, Titled("t"), 5s).value(), Outcome::kPostedToLegacyRoute);
  EXPECT_EQ(slow.requests().size(), 2u);
}

TEST_F(HarnessTitleClientTest, TheProbeTellsWhetherTheServerRecordsTitles) {
  struct Case {
    TestResponse answer;
    std::optional<bool> records;
  };
  // The question is whether the route exists, not whether it took the post. Refusals and an
  // unknown session therefore count as yes, a plain 404 as no, and 401 or 5xx leave it open.
  const std::vector<Case> cases = {
      {Status(200), true},
      {Status(400), true},
      {Status(403), true},
      {Status(422), true},
      {Status(404, std::string(kSessionNotFoundBody)), true},
      {Status(404), false},
      {Status(404, "<html>Not Found</html>"), false},
      {Status(401), std::nullopt},
      {Status(500), std::nullopt},
      // Never retried, whatever the status.
      {Status(503), std::nullopt},
  };
  for (const Case& c : cases) {
    TitleServer server([&](const ReceivedRequest&) { return c.answer; });
    auto records = Probe(server);
    ASSERT_TRUE(records) << records.error().message;
    EXPECT_EQ(*records, c.records) << c.answer.status;
    // Guards the single attempt: a retried 503 would end in the same nullopt and show only in this
    // count.
    ASSERT_EQ(server.requests().size(), 1u);
    // The probe names no session and no title, so it gives the server nothing to record.
    EXPECT_EQ(server.requests()[0].body, R"({"session_id":"","title":""})");
  }
}

TEST_F(HarnessTitleClientTest, AnUnreachableServerIsAFailureNotAnError) {
  std::string base_url;
  {
    // Started only to obtain a port, then destroyed at the end of the block so that nothing
    // listens there. The URL is copied out first.
    TitleServer gone([](const ReceivedRequest&) { return Status(200); });
    base_url = gone.BaseUrl();
  }
  // Refused connections are retried until the budget is spent; these waits
  // pass at once.
  testing_support::FakeTime time;
  // Calls the client directly because the fixture's helpers always pass time_. With this clock
  // each retry wait adds its length to the time passed, so the 1s budget runs out without real
  // sleeping.
  auto posted =
      RunOn(io_, HarnessTitleClient::PostOrFallBackAsync(client_, time, base_url, "s", Titled("t"), {}, 1s));
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(*posted, Outcome::kFailed);
  auto probed = RunOn(io_, HarnessTitleClient::ServerRecordsHarnessTitlesAsync(client_, time, base_url, 1s, {}));
  ASSERT_TRUE(probed) << probed.error().message;
  // No connection says nothing about the route, so the probe answers nullopt here and not false.
  EXPECT_EQ(*probed, std::nullopt);
}

TEST_F(HarnessTitleClientTest, OnlyTheCallersCancellationEscapes) {
  // Without the cancellation these answers would lead to kPostedToLegacyRoute, so an error below
  // can come only from the token.
  TitleServer server([](const ReceivedRequest&) { return Status(404); }, [](const ReceivedRequest&) { return Status(200); });
  CancelSource cancelled;
  // Cancelled before any call starts, which covers a token that is already spent on entry. All
  // three entry points must report it as an error instead of folding it into kFailed or nullopt.
  cancelled.Cancel();
  auto fallback = PostOrFallBack(server, Titled("t"), std::nullopt, cancelled.Token());
  ASSERT_TRUE(fallback.has_error());
  EXPECT_TRUE(fallback.error().IsCancelled());
  auto posted = Post(server, Titled("t"), cancelled.Token());
  ASSERT_TRUE(posted.has_error());
  EXPECT_TRUE(posted.error().IsCancelled());
  auto probed = Probe(server, cancelled.Token());
  ASSERT_TRUE(probed.has_error());
  EXPECT_TRUE(probed.error().IsCancelled());
}

TEST_F(HarnessTitleClientTest, CancellingWhileTheServerIsSlowEndsWithCancellation) {
  // Declared before the server because the answer function and the posted lambda refer to it.
  CancelSource cancel;
  // The request has arrived: the caller withdraws it (on its own loop) while
  // the server takes its time.
  TitleServer server([&](const ReceivedRequest&) {
    // Posted to io_ instead of cancelling in place, so the cancellation runs on the loop that
    // drives the client's coroutine.
    boost::asio::post(io_, [&cancel] { cancel.Cancel(); });
    // The 30s delay keeps the 200 from winning the race against the cancellation.
    return TestResponse{.status = 200, .delay = std::chrono::seconds(30)};
  });
  auto posted = PostOrFallBack(server, Titled("t"), std::nullopt, cancel.Token());
  ASSERT_TRUE(posted.has_error());
  EXPECT_TRUE(posted.error().IsCancelled());
  // A cancelled first request must not be taken for a missing route and tried again on the older
  // one.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HarnessTitleClampTest, CountsUtf16UnitsAndNeverSplitsAPair) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  const std::string e_acute = "\xC3\xA9";        // one unit, two bytes
  struct Case {
    std::string text;
    size_t limit;
    std::string clamped;
  };
  // Limits count UTF-16 units, not bytes: three two-byte letters cut to 2 keep four bytes. With
  // 4094 letters the emoji takes units 4095 and 4096 and fits; with 4095 it would need 4096 and
  // 4097, so it is dropped whole. In the last case the bad byte is replaced in the result too, not
  // merely counted.
  const std::vector<Case> cases = {
      {std::string(4096, 'a'), 4096, std::string(4096, 'a')},
      {std::string(5000, 'a'), 4096, std::string(4096, 'a')},
      // The 4096th unit would be the first half of the pair: 4095 units.
      {std::string(4095, 'a') + emoji + "b", 4096, std::string(4095, 'a')},
      {std::string(4094, 'a') + emoji + "b", 4096, std::string(4094, 'a') + emoji},
      {e_acute + e_acute + e_acute, 2, e_acute + e_acute},
      {"short", 120, "short"},
      {"", 10, ""},
      // Bytes that are not UTF-8 count as U+FFFD.
      {"a\xFF" "b", 2, "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // A failure prints size and limit, as the texts themselves run to thousands of bytes.
    EXPECT_EQ(HarnessTitleClient::ClampUtf16(c.text, c.limit), c.clamped) << c.text.size() << " " << c.limit;
  }
}

TEST(HarnessTitlePostTest, EqualityComparesChangeTimesAsInstants) {
  const auto utc = json::DateTimeOffset::Parse("2024-03-01T10:00:00+00:00");
  const auto plus_two = json::DateTimeOffset::Parse("2024-03-01T12:00:00+02:00");
  const auto later = json::DateTimeOffset::Parse("2024-03-01T10:00:01+00:00");
  const HarnessTitlePost at_utc{"t", HarnessTitleKind::kAuto, utc};
  // Equal although the offsets differ: 12:00 at +02:00 is 10:00 UTC. The extra parentheses keep
  // the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(at_utc, (HarnessTitlePost{"t", HarnessTitleKind::kAuto, plus_two}));
  EXPECT_NE(at_utc, (HarnessTitlePost{"t", HarnessTitleKind::kAuto, later}));
  // A post with a change time never equals one without, even when title and kind agree.
  EXPECT_NE((HarnessTitlePost{"t", HarnessTitleKind::kAuto, utc}), (Titled("t")));
  EXPECT_EQ((Titled("t")), (Titled("t")));
  EXPECT_NE((Titled("t")), (Titled("t", HarnessTitleKind::kRename)));
  // Titles compare case-sensitively.
  EXPECT_NE((Titled("t")), (Titled("T")));
}

}  // namespace
}  // namespace drav
