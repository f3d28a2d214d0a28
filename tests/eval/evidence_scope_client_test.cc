#include "eval/evidence_scope_client.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using test_server::EvidenceAnswer;
using test_server::EvidenceRequest;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;
using testing_support::ManualClock;

// The slash and the question mark would split the path or start a query if they were sent as they
// are, so each target shows whether the id was escaped.
constexpr std::string_view kScopeSession = "sess/1?x";
constexpr std::string_view kScopeSessionEscaped = "sess%2F1%3Fx";
constexpr std::string_view kUnauthorizedScopeText =
    "authentication failed \xE2\x80\x94 run 'drav login' to re-authenticate";

// The two times are raw JSON, so a caller who gives one must include its quotes. The other strings
// are quoted by ScopePage. An empty held is sent as null, which is neither a granted nor a
// declined hold.
struct ScopePageShape {
  std::string version = "v1";
  std::string token = "tok-1";
  std::optional<std::string> next_cursor;
  std::optional<bool> held;
  std::string source = "AgentSession-root";
  std::string issued_at = "null";
  std::string expires_at = "null";
};

std::string ScopePage(const ScopePageShape& page) {
  auto text = [](const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : "null"; };
  std::string held = page.held ? (*page.held ? "true" : "false") : "null";
  return R"({"scope_version":")" + page.version + R"(","root_session_id":"root","complete":true,)" +
         R"("incomplete_reasons":["r1"],"sources":[{"source_id":")" + page.source +
         R"(","kind":"root","session_id":"s","availability":"available"}],"next_cursor":)" +
         text(page.next_cursor) + R"(,"token":")" + page.token + R"(","issued_at":)" + page.issued_at +
         R"(,"expires_at":)" + page.expires_at + R"(,"held":)" + held + "}";
}

EvidenceAnswer ScopeOk(const ScopePageShape& page) { return EvidenceAnswer{200, ScopePage(page)}; }

class EvidenceScopeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    // The time stands still unless a test advances it, so deadlines can be compared for equality.
    clock_.SetUtcNow(std::chrono::sys_days(std::chrono::year(2030) / 1 / 1));
  }

  std::unique_ptr<EvidenceScopeClient> Client(bool use_holds, std::string base = {}) {
    return std::make_unique<EvidenceScopeClient>(http_, base.empty() ? server_.base_url() : base,
                                                 std::string(kScopeSession), clock_, use_holds);
  }
  void Script(std::string method, std::string route, std::vector<EvidenceAnswer> answers) {
    server_.evidence().Script(std::move(method), std::move(route), std::move(answers));
  }
  // The log grows through the whole test, so counts include the requests of earlier clients.
  std::vector<EvidenceRequest> Sent(std::string_view method, std::string_view route) {
    return server_.evidence().Requests(method, route);
  }
  // Server answers and transport failures arrive as a status inside the result. An error result is
  // left for cancellation and misuse, so value() is fine in tests that do neither.
  EvidenceScopeStatus Resolve(EvidenceScopeClient& client) { return RunOn(io_, client.ResolveAsync({})).value(); }
  EvidenceScopeStatus Ensure(EvidenceScopeClient& client, std::chrono::nanoseconds headroom) {
    return RunOn(io_, client.EnsureScopeAsync(headroom, {})).value();
  }
  // Disposal returns nothing to check; a failed release is recorded in release_failure().
  void Dispose(EvidenceScopeClient& client) { RunOn(io_, client.DisposeAsync()); }

  test_server::TestHubServer server_;
  boost::asio::io_context io_;
  ManualClock clock_;
  HttpClient http_{"evidence", std::make_shared<CurlTransport>(io_, TransportOptions{})};
};

TEST_F(EvidenceScopeClientTest, MapsEachAnswerPerOperation) {
  // Each answer is tried twice, on a first resolve and on a renewal. The two differ for 404 alone:
  // an unknown session is not visible, while a scope that was open before has moved. An empty
  // prefix means that no error text is checked.
  const struct {
    int status;
    std::string body;
    EvidenceScopeStatus resolved;
    EvidenceScopeStatus renewed;
    std::string error_prefix;
  } cases[] = {
      {401, "", EvidenceScopeStatus::kUnauthorized, EvidenceScopeStatus::kUnauthorized,
       std::string(kUnauthorizedScopeText)},
      {404, R"({"code":"not_found"})", EvidenceScopeStatus::kNotVisible, EvidenceScopeStatus::kMoved, ""},
      {409, R"({"code":"moved","current_version":"v9"})", EvidenceScopeStatus::kMoved, EvidenceScopeStatus::kMoved,
       ""},
      {503, "", EvidenceScopeStatus::kFailed, EvidenceScopeStatus::kFailed,
       "failed to resolve the evidence scope: HTTP 503"},
      {200, " null ", EvidenceScopeStatus::kFailed, EvidenceScopeStatus::kFailed,
       "the evidence scope response was empty"},
      {200, R"({"scope_version":"v1","root_session_id":"root"})", EvidenceScopeStatus::kFailed,
       EvidenceScopeStatus::kFailed, "the evidence scope response was not valid JSON: "},
      {200, "{", EvidenceScopeStatus::kFailed, EvidenceScopeStatus::kFailed,
       "the evidence scope response was not valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Script("GET", "evidence-scope", {{c.status, c.body}});
    auto plain = Client(false);
    EXPECT_EQ(Resolve(*plain), c.resolved);
    // A failed resolve leaves no state behind, so a caller cannot go on with part of a scope.
    EXPECT_FALSE(plain->state().has_value());
    if (!c.error_prefix.empty()) {
      ASSERT_TRUE(plain->last_error());
      EXPECT_TRUE(plain->last_error()->starts_with(c.error_prefix)) << *plain->last_error();
    }

    // A held scope near its deadline renews, and the renewal meets the answer.
    Script("POST", "evidence-scope/holds", {ScopeOk({.token = "hold-1", .held = true})});
    // GET still has this case's answer from the plain client above. It is scripted anew so that
    // the held scope is found alive and the answer under test comes from the renewal.
    Script("GET", "evidence-scope", {ScopeOk({.token = "hold-1"})});
    Script("POST", "evidence-scope/renewal", {{c.status, c.body}});
    auto held = Client(true);
    ASSERT_EQ(Resolve(*held), EvidenceScopeStatus::kOk);
    // The scope lasts 30 minutes by default, so a headroom of 31 asks for a renewal at once
    // without moving the clock.
    EXPECT_EQ(Ensure(*held, minutes(31)), c.renewed);
    // A renewal that fails keeps the old state, so the hold's token is still known.
    EXPECT_EQ(held->state()->token, "hold-1");
    if (!c.error_prefix.empty()) EXPECT_TRUE(held->last_error()->starts_with(c.error_prefix));
  }
}

TEST_F(EvidenceScopeClientTest, ReadsAtMostTenPages) {
  std::vector<EvidenceAnswer> pages;
  for (int i = 0; i < 10; ++i) {
    ScopePageShape page{.source = "AgentSession-" + std::to_string(i)};
    // The first nine pages point to a next one and the tenth does not, which is the longest
    // manifest that is accepted. The slash in the cursor has to be escaped in the query.
    if (i < 9) page.next_cursor = "c/" + std::to_string(i + 1);
    pages.push_back(ScopeOk(page));
  }
  Script("GET", "evidence-scope", pages);
  auto client = Client(false);
  ASSERT_EQ(Resolve(*client), EvidenceScopeStatus::kOk);
  ASSERT_EQ(client->state()->sources.size(), 10u);
  EXPECT_EQ(client->state()->sources[9].source_id, "AgentSession-9");
  EXPECT_EQ(client->state()->token, "tok-1");
  // Ten pages bring the same reason, and the state lists it once.
  EXPECT_EQ(client->state()->incomplete_reasons, std::vector<std::string>{"r1"});
  const std::vector<EvidenceRequest> sent = Sent("GET", "evidence-scope");
  ASSERT_EQ(sent.size(), 10u);
  // The first request carries the options of the scope; the next ones send the cursor alone.
  EXPECT_EQ(sent[0].target, "/api/sessions/" + std::string(kScopeSessionEscaped) +
                                "/evidence-scope?continuations=false&delegates=true&adopted_children=false"
                                "&include_plans=true");
  EXPECT_EQ(sent[1].query, "cursor=c%2F1");

  // Now the tenth page names a successor too. The client gives up there: the log grows from 10 to
  // 20 requests, so no eleventh page is asked for, and the sources already read are not kept.
  pages.back() = ScopeOk({.next_cursor = "c/10"});
  Script("GET", "evidence-scope", pages);
  auto over = Client(false);
  EXPECT_EQ(Resolve(*over), EvidenceScopeStatus::kFailed);
  EXPECT_EQ(over->last_error(), "the evidence scope manifest exceeded 10 pages");
  EXPECT_FALSE(over->state());
  EXPECT_EQ(Sent("GET", "evidence-scope").size(), 20u);
}

TEST_F(EvidenceScopeClientTest, AnotherVersionOnALaterPageIsMoved) {
  // Pages of two versions would mix two manifests, so the resolve reports a move and keeps
  // neither.
  Script("GET", "evidence-scope", {ScopeOk({.next_cursor = "c2"}), ScopeOk({.version = "v2"})});
  auto client = Client(false);
  EXPECT_EQ(Resolve(*client), EvidenceScopeStatus::kMoved);
  EXPECT_FALSE(client->state());
}

TEST_F(EvidenceScopeClientTest, TrailingSlashesOfTheBaseMakeTheSameUrls) {
  Script("GET", "evidence-scope", {ScopeOk({})});
  // Two slashes at the end of the base must both go, or the path would begin with an empty
  // segment.
  auto slashed = Client(false, server_.base_url() + "//");
  ASSERT_EQ(Resolve(*slashed), EvidenceScopeStatus::kOk);
  auto plain = Client(false);
  ASSERT_EQ(Resolve(*plain), EvidenceScopeStatus::kOk);
  const std::vector<EvidenceRequest> sent = Sent("GET", "evidence-scope");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, sent[1].target);
  EXPECT_EQ(sent[0].session_id, kScopeSessionEscaped);
}

TEST_F(EvidenceScopeClientTest, HoldsAreAskedForTakenOrDeclinedAndReleasedOnce) {
  Script("POST", "evidence-scope/holds", {ScopeOk({.token = "hold-1", .held = true})});
  Script("DELETE", "evidence-scope/hold", {{204, ""}});
  auto client = Client(true);
  ASSERT_EQ(Resolve(*client), EvidenceScopeStatus::kOk);
  EXPECT_TRUE(client->state()->held);
  EXPECT_FALSE(client->hold_declined());
  const std::vector<EvidenceRequest> holds = Sent("POST", "evidence-scope/holds");
  ASSERT_EQ(holds.size(), 1u);
  const std::string& body = holds[0].body;
  // The opening text up to the id's first quote is 15 characters long, and the id is 32 hex
  // digits. The substrings below use those numbers to check the fixed rest apart from the id,
  // which the test cannot know.
  EXPECT_TRUE(body.starts_with(R"({"request_id":")"));
  EXPECT_EQ(body.substr(15 + 32), R"(","continuations":false,"delegates":true,"adopted_children":false,"include_plans":true})");
  EXPECT_EQ(body.substr(15, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << body;

  // Two releases at once: one DELETE.
  using namespace boost::asio::experimental::awaitable_operators;
  // Both disposals are started together, so the second runs while the first may still be waiting
  // for its DELETE. The coroutine reads client through the closure, a temporary that lasts until
  // RunOn returns.
  RunOn(io_, [&]() -> boost::asio::awaitable<void> { co_await (client->DisposeAsync() && client->DisposeAsync()); }());
  Dispose(*client);
  const std::vector<EvidenceRequest> deletes = Sent("DELETE", "evidence-scope/hold");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].body, R"({"token":"hold-1"})");
  EXPECT_EQ(client->release_failure(), std::nullopt);

  // Declined, with holds or on a plain read: nothing to release.
  for (bool use_holds : {true, false}) {
    // A scope without a hold is still usable: the resolve succeeds and hold_declined() records the
    // refusal.
    Script("POST", "evidence-scope/holds", {ScopeOk({.held = false})});
    Script("GET", "evidence-scope", {ScopeOk({.held = false})});
    auto declined = Client(use_holds);
    ASSERT_EQ(Resolve(*declined), EvidenceScopeStatus::kOk);
    EXPECT_TRUE(declined->hold_declined());
    EXPECT_FALSE(declined->state()->held);
    Dispose(*declined);
  }
  // The one DELETE is that of the first client; neither declined scope added another.
  EXPECT_EQ(Sent("DELETE", "evidence-scope/hold").size(), 1u);
}

TEST_F(EvidenceScopeClientTest, DeadlineCountsTheServersLifetimeFromOurClock) {
  // The server's clock is years off; only the difference of its times counts.
  Script("GET", "evidence-scope",
         {ScopeOk({.issued_at = R"("2001-05-01T10:00:00+02:00")", .expires_at = R"("2001-05-01T11:00:00+02:00")"})});
  auto client = Client(false);
  const auto began = clock_.UtcNow();
  ASSERT_EQ(Resolve(*client), EvidenceScopeStatus::kOk);
  // The server's two times lie one hour apart, so the deadline is one hour after our own start.
  // Taking its expiry as it stands would make the scope look years out of date.
  EXPECT_EQ(client->state()->deadline, json::DateTimeOffset::FromSystemTime(began + std::chrono::hours(1)));
  // The expiry as the server sent it is kept beside the computed deadline.
  EXPECT_EQ(client->state()->server_expires_at, json::DateTimeOffset::Parse("2001-05-01T11:00:00+02:00"));

  Script("GET", "evidence-scope", {ScopeOk({})});
  auto defaulted = Client(false);
  ASSERT_EQ(Resolve(*defaulted), EvidenceScopeStatus::kOk);
  // Without times from the server, a lifetime of 30 minutes is assumed.
  EXPECT_EQ(defaulted->state()->deadline, json::DateTimeOffset::FromSystemTime(began + minutes(30)));

  Script("GET", "evidence-scope", {ScopeOk({.issued_at = R"("2001-05-01T10:00:00Z")", .expires_at = R"("2001-05-01T09:00:00Z")"})});
  auto negative = Client(false);
  ASSERT_EQ(Resolve(*negative), EvidenceScopeStatus::kOk);
  // An expiry before the issue gives a negative lifetime. It is carried through and not raised to
  // zero, so the deadline is already an hour past.
  EXPECT_EQ(negative->state()->deadline, json::DateTimeOffset::FromSystemTime(began - std::chrono::hours(1)));
}

TEST_F(EvidenceScopeClientTest, EnsureProbesWhileMoreThanTheHeadroomIsLeftAndRenewsAtTheEdge) {
  Script("POST", "evidence-scope/holds", {ScopeOk({.token = "hold-1", .held = true})});
  Script("GET", "evidence-scope", {ScopeOk({.token = "hold-1"})});
  Script("POST", "evidence-scope/renewal",
         {ScopeOk({.token = "hold-2", .issued_at = R"("2001-01-01T00:00:00Z")", .expires_at = R"("2001-01-01T00:20:00Z")"})});
  auto held = Client(true);
  ASSERT_EQ(Resolve(*held), EvidenceScopeStatus::kOk);
  // This leaves 61 seconds against a headroom of 60, just enough to go on without a renewal.
  clock_.Advance(minutes(30) - seconds(61));
  EXPECT_EQ(Ensure(*held, seconds(60)), EvidenceScopeStatus::kOk);
  // The scope was opened by a POST, so this single GET is the probe; it passes the hold's token as
  // the cursor.
  EXPECT_EQ(Sent("GET", "evidence-scope").size(), 1u);
  EXPECT_EQ(Sent("GET", "evidence-scope")[0].query, "cursor=hold-1");
  EXPECT_TRUE(Sent("POST", "evidence-scope/renewal").empty());

  // One second later exactly 60 are left. That no longer counts as more than the headroom, so the
  // hold is renewed.
  clock_.Advance(seconds(1));
  const auto renewed_at = clock_.UtcNow();
  EXPECT_EQ(Ensure(*held, seconds(60)), EvidenceScopeStatus::kOk);
  const std::vector<EvidenceRequest> renewals = Sent("POST", "evidence-scope/renewal");
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0].body, R"({"token":"hold-1"})");
  EXPECT_EQ(held->state()->token, "hold-2");
  // The new lifetime of 20 minutes starts at the renewal and is not added to what was left of the
  // old one.
  EXPECT_EQ(held->state()->deadline, json::DateTimeOffset::FromSystemTime(renewed_at + minutes(20)));
  EXPECT_EQ(held->state()->sources.size(), 1u);

  // Not held: the manifest is read again; its token and deadline replace
  // the old ones, its sources do not.
  Script("GET", "evidence-scope", {ScopeOk({.token = "tok-1"}), ScopeOk({.token = "tok-1"}), ScopeOk({.token = "tok-2", .source = "AgentSession-new"})});
  auto plain = Client(false);
  ASSERT_EQ(Resolve(*plain), EvidenceScopeStatus::kOk);
  clock_.Advance(minutes(30) - seconds(60));
  EXPECT_EQ(Ensure(*plain, seconds(60)), EvidenceScopeStatus::kOk);
  EXPECT_EQ(plain->state()->token, "tok-2");
  EXPECT_EQ(plain->state()->sources[0].source_id, "AgentSession-root");
  // The last request has the full options again and no cursor, which tells the re-read from the
  // probe.
  EXPECT_EQ(Sent("GET", "evidence-scope").back().query,
            "continuations=false&delegates=true&adopted_children=false&include_plans=true");

  // A re-read of another version has moved.
  Script("GET", "evidence-scope", {ScopeOk({}), ScopeOk({}), ScopeOk({.version = "v2"})});
  auto moved = Client(false);
  ASSERT_EQ(Resolve(*moved), EvidenceScopeStatus::kOk);
  EXPECT_EQ(Ensure(*moved, minutes(31)), EvidenceScopeStatus::kMoved);
  // The token of the other version is not taken over when nothing is held.
  EXPECT_EQ(moved->state()->token, "tok-1");
}

TEST_F(EvidenceScopeClientTest, ARenewalOfAnotherVersionStillRecordsItsTokenForTheRelease) {
  Script("POST", "evidence-scope/holds", {ScopeOk({.token = "hold-1", .held = true})});
  Script("GET", "evidence-scope", {ScopeOk({.token = "hold-1"})});
  // The answer has another version, so the scope is reported as moved, yet it also hands out
  // hold-2 in place of hold-1.
  Script("POST", "evidence-scope/renewal", {ScopeOk({.version = "v2", .token = "hold-2", .held = true})});
  Script("DELETE", "evidence-scope/hold", {{200, "{}"}});
  auto client = Client(true);
  ASSERT_EQ(Resolve(*client), EvidenceScopeStatus::kOk);
  EXPECT_EQ(Ensure(*client, minutes(31)), EvidenceScopeStatus::kMoved);
  Dispose(*client);
  const std::vector<EvidenceRequest> deletes = Sent("DELETE", "evidence-scope/hold");
  ASSERT_EQ(deletes.size(), 1u);
  // Releasing with hold-1 would send a token that the renewal has replaced, so the newer one must
  // be remembered although its manifest is not used.
  EXPECT_EQ(deletes[0].body, R"({"token":"hold-2"})");
}

TEST_F(EvidenceScopeClientTest, ReopenNeedsAResolvedScopeAndCancellationEndsAnOperation) {
  auto client = Client(false);
  Result<EvidenceScopeStatus> reopened = RunOn(io_, client->ReopenAsync({}));
  ASSERT_TRUE(reopened.has_error());
  // Calling this too early is a mistake of the caller, so it comes as an error result and not as a
  // scope status.
  EXPECT_EQ(reopened.error().code, ErrorReason::kInvalidOperation);
  EXPECT_EQ(reopened.error().message, "the scope has not been resolved");

  CancelSource cancel;
  // Cancelled before the start: the operation ends with a cancelled error and never reaches the
  // server.
  cancel.Cancel();
  auto held = Client(true);
  Result<EvidenceScopeStatus> resolved = RunOn(io_, held->ResolveAsync(cancel.Token()));
  ASSERT_TRUE(resolved.has_error());
  EXPECT_TRUE(resolved.error().IsCancelled());
  // The log is empty for both clients, so the refused reopen sent nothing either.
  EXPECT_TRUE(server_.evidence().Requests().empty());
}

// The scope routes of an HttpTestServer, answered by `answer` per request
// ("METHOD route" and the count of earlier requests of that key).
class ScopeStandIn {
 public:
  using Answer = std::function<TestResponse(const std::string& key, int earlier, const ReceivedRequest&)>;
  // The handler captures this and is called by the server for each request. It turns the target
  // into a key, counts it, and leaves the answer to the test.
  explicit ScopeStandIn(Answer answer)
      : answer_(std::move(answer)), server_([this](const ReceivedRequest& request) {
          // The query is cut off first, so that requests with different cursors share one count.
          const std::string path = request.target.substr(0, request.target.find('?'));
          // The slash before "evidence-scope" is skipped, so
          // "/api/sessions/s1/evidence-scope/holds" sent by POST becomes "POST
          // evidence-scope/holds".
          const std::string key = request.method + " " + path.substr(path.find("/evidence-scope") + 1);
          int earlier = 0;
          {
            // The lock covers the count alone. The test's answer runs outside it and may take its
            // time or touch other objects.
            std::lock_guard lock(mutex_);
            // The value before the increment is used, so the first request of a key sees 0.
            earlier = counts_[key]++;
          }
          return answer_(key, earlier, request);
        }) {}
  std::string Url() const { return server_.Url("/"); }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mutex_;
  std::map<std::string, int> counts_;
  Answer answer_;
  // Declared last because its handler uses the members above: they exist before the server can
  // take a request, and they outlive it on destruction.
  HttpTestServer server_;
};

TEST_F(EvidenceScopeClientTest, TransportFailuresAndTimeOutsAreFailedWithoutTheUrl) {
  ScopeStandIn stand_in([](const std::string& key, int, const ReceivedRequest&) {
    // The delay of 30 seconds is far beyond the client's limit of one second, so the client gives
    // up long before an answer comes.
    if (key == "GET evidence-scope") return TestResponse{.delay = std::chrono::seconds(30)};
    return TestResponse{.drop_connection = true};
  });
  boost::asio::io_context io;
  HttpClient quick("evidence", std::make_shared<CurlTransport>(
                                   io, TransportOptions{.request_timeout = std::chrono::milliseconds(1000)}));
  EvidenceScopeClient plain(quick, stand_in.Url(), "s1", clock_, false);
  EXPECT_EQ(RunOn(io, plain.ResolveAsync({})).value(), EvidenceScopeStatus::kFailed);
  // A time-out has its own fixed text, whereas a dropped connection is reported as an unreachable
  // server with a detail after it. That detail is what the search for the path below is about.
  EXPECT_EQ(plain.last_error(), "the evidence scope request timed out");

  EvidenceScopeClient held(quick, stand_in.Url(), "s1", clock_, true);
  EXPECT_EQ(RunOn(io, held.ResolveAsync({})).value(), EvidenceScopeStatus::kFailed);
  ASSERT_TRUE(held.last_error());
  EXPECT_TRUE(held.last_error()->starts_with("server unreachable: ")) << *held.last_error();
  EXPECT_EQ(held.last_error()->find("/api/sessions"), std::string::npos) << *held.last_error();
}

TEST_F(EvidenceScopeClientTest, ALostHoldAnswerIsRecoveredByRepostingTheSameRequest) {
  ScopeStandIn stand_in([](const std::string& key, int earlier, const ReceivedRequest&) {
    // The client sees a time-out, but a server could have granted the hold by then. The test plays
    // that case: a second post of the same request yields the token.
    if (key == "POST evidence-scope/holds" && earlier == 0) return TestResponse{.delay = std::chrono::seconds(30)};
    if (key == "POST evidence-scope/holds") return TestResponse{.body = ScopePage({.token = "hold-r", .held = true})};
    return TestResponse{.status = 204};
  });
  boost::asio::io_context io;
  HttpClient quick("evidence", std::make_shared<CurlTransport>(
                                   io, TransportOptions{.request_timeout = std::chrono::milliseconds(1000)}));
  EvidenceScopeClient client(quick, stand_in.Url(), "s1", clock_, true);
  // The resolve itself does not retry. The open request is remembered, and recovering the hold is
  // left to disposal.
  EXPECT_EQ(RunOn(io, client.ResolveAsync({})).value(), EvidenceScopeStatus::kFailed);
  RunOn(io, client.DisposeAsync());
  const std::vector<ReceivedRequest> requests = stand_in.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  // The bodies are equal, request id included, so the server can recognize the second post as the
  // first one and not as a wish for another hold.
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].body, R"({"token":"hold-r"})");
  EXPECT_EQ(client.release_failure(), std::nullopt);
  RunOn(io, client.DisposeAsync());
  // After a successful release nothing is pending, so disposing again sends neither a POST nor a
  // DELETE.
  EXPECT_EQ(stand_in.requests().size(), 3u);
}

TEST_F(EvidenceScopeClientTest, ReleaseFailuresAreRecordedNeverThrown) {
  const struct {
    std::string name;
    // The DELETE's answer, or the recovery's when the first hold request got
    // a 503 (no manifest: its request stays pending).
    std::function<TestResponse(ManualClock&)> hold_answer;
    // When set, the hold request is answered with 503, so disposal begins with the recovery post
    // and has no token yet.
    bool lose_hold;
    std::string failure_prefix;
  } cases[] = {
      {"refused", [](ManualClock&) { return TestResponse{.status = 500}; }, false,
       "could not release the evidence scope hold: HTTP 500"},
      {"dropped", [](ManualClock&) { return TestResponse{.drop_connection = true}; }, false,
       "could not release the evidence scope hold: "},
      // The release's own 10 s pass on the injected clock while the server
      // holds the answer.
      {"limit",
       [](ManualClock& clock) {
         // The clock moves while the release is already waiting for this answer. The limit of 10
         // seconds is thus reached at once in real time, and the delayed answer plays no part.
         clock.Advance(seconds(10));
         return TestResponse{.delay = std::chrono::seconds(30)};
       },
       false, "could not release the evidence scope hold: "},
      {"recovery not visible", [](ManualClock&) { return TestResponse{.status = 404}; }, true,
       "could not recover the evidence scope hold to release it: NotVisible"},
      {"recovery unauthorized", [](ManualClock&) { return TestResponse{.status = 401}; }, true,
       "could not recover the evidence scope hold to release it: authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A clock for each case, so the 10 seconds of one do not carry into the next. It stands before
    // the server and the client because both refer to it.
    ManualClock clock;
    ScopeStandIn stand_in([&](const std::string& key, int earlier, const ReceivedRequest&) {
      // The first hold request is special. Whatever follows gets the answer under test, be it the
      // DELETE of a known hold or the repeated post of a lost one.
      if (key == "POST evidence-scope/holds" && earlier == 0) {
        if (c.lose_hold) return TestResponse{.status = 503};
        return TestResponse{.body = ScopePage({.token = "hold-1", .held = true})};
      }
      return c.hold_answer(clock);
    });
    boost::asio::io_context io;
    HttpClient http("evidence", std::make_shared<CurlTransport>(io, TransportOptions{}));
    EvidenceScopeClient client(http, stand_in.Url(), "s1", clock, true);
    // The status differs between the cases, failed for a lost hold and fine for the others, so it
    // is not compared; value() just requires that there is one.
    RunOn(io, client.ResolveAsync({})).value();
    RunOn(io, client.DisposeAsync());
    ASSERT_TRUE(client.release_failure());
    // The wording tells the two stages apart: a hold that could not be released, and one that
    // could not even be recovered for its release.
    EXPECT_TRUE(client.release_failure()->starts_with(c.failure_prefix)) << *client.release_failure();
    EXPECT_EQ(client.release_failure()->find("/api/sessions"), std::string::npos);
  }
}

}  // namespace
}  // namespace drav
