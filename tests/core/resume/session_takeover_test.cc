/*
 * Drives the takeover of one session's work by another through real HTTP requests to a scripted
 * test server. Each test scripts answers per method and path, calls Run and inspects the returned
 * variant, its outcome document and the POSTs the server recorded. The run first reads the source
 * summary and judges whether the source may be taken over, then reads work items and plans, and
 * only then writes: work items, plan tasks and finally loose-end claims. HandoffOutcomes turns the
 * result into display lines, which the last test also checks on its own.
 */
#include "core/resume/session_takeover.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
#include "core/json/element_access.h"
#include "core/resume/handoff_outcomes.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace bj = boost::json;
using test_server::TakeoverAnswer;
using test_server::TakeoverRequest;
using testing::RunOn;
using testing_support::ManualClock;

// 2025-01-31T12:00:00Z.
const std::chrono::system_clock::time_point kTakeoverNow{std::chrono::seconds(1'738'324'800)};
// The script helpers in the fixture spell this id out in their paths, so the two must agree.
constexpr char kSource[] = "src";
constexpr char kSuccessor[] = "succ";

class FixedLiveness final : public ISessionLivenessSource {
 public:
  // Gives the same answer for any session. The default, kNotHere, proves nothing about the source,
  // so its status and last activity decide.
  SourceLiveness LivenessOf(const SessionId&) override { return answer; }
  SourceLiveness answer = SourceLiveness::kNotHere;
};

// The caller's own headers (the engine adds none), and a hook after each
// answer that a test uses to cancel the run between two writes.
class CallerHeaders final : public DelegatingHandler {
 public:
  boost::asio::awaitable<Result<HttpResponse>> SendAsync(HttpRequest request, CancelToken cancel) override {
    request.headers.Set("Authorization", "Bearer t0ken");
    request.headers.Set(std::string(SessionTakeover::kReservationHeader), "resv-1");
    // Copied first, because the request is moved into the inner call and the hook still needs its
    // URL.
    const std::string url = request.url;
    Result<HttpResponse> response = co_await SendInnerAsync(std::move(request), std::move(cancel));
    // Runs once the answer has arrived but before the caller sees it, so a cancellation made here
    // takes effect before the next write, while the write just answered still counts.
    if (after) after(url);
    co_return response;
  }
  std::function<void(const std::string& url)> after;
};

std::string Json(const bj::value& value) { return bj::serialize(value); }

// Only a completed or interrupted run carries an outcome document. A refusal, a rejected
// credential or a failed read gives an empty object, on which at() would throw.
bj::object Document(const TakeoverResult& result) {
  const json::JsonElement* outcome = nullptr;
  if (auto* completed = std::get_if<TakeoverCompleted>(&result)) outcome = &completed->outcome;
  if (auto* interrupted = std::get_if<TakeoverInterrupted>(&result)) outcome = &interrupted->outcome;
  if (outcome == nullptr) return {};
  return bj::parse(outcome->text()).as_object();
}

class SessionTakeoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    headers_ = std::make_shared<CallerHeaders>();
    // Requests pass through CallerHeaders before they reach the transport, so each one carries the
    // authorization and reservation headers.
    client_ = HttpClient("takeover", BuildChain({headers_}, std::make_shared<CurlTransport>(io_, TransportOptions{})));
    // An ended source passes the judge in ordinary and hand-off mode, so tests about later steps
    // need not script a summary.
    Summary(200, R"({"status":"Ended"})");
  }

  void Script(std::string method, std::string path, std::vector<TakeoverAnswer> answers) {
    // Scripting the same method and path again replaces the earlier answers. A list with one
    // answer serves repeated requests as well, which tests with several declares depend on.
    server_.takeover().Script(std::move(method), std::move(path), std::move(answers));
  }
  void Summary(int status, std::string body) { Script("GET", "/api/sessions/src/summary", {{status, std::move(body)}}); }
  void WorkItems(std::string body) { Script("GET", "/api/work-items/session/src", {{200, std::move(body)}}); }
  void Plans(std::string body) { Script("GET", "/api/sessions/src/plans", {{200, std::move(body)}}); }
  void Claims(int status, std::string body) { Script("POST", "/api/loose-ends/adopt", {{status, std::move(body)}}); }

  Result<TakeoverResult> Run(TakeoverMode mode = TakeoverMode::kOrdinary, bool reconcile = false,
                             std::string source = kSource, std::string successor = kSuccessor,
                             CancelToken cancel = {}) {
    // A fresh object for each call, so a second Run in a test shares only the fixture's server,
    // client, clock and liveness. The returned Result fails only when the run itself breaks down;
    // a refusal or an HTTP failure is a value inside it.
    SessionTakeover takeover(liveness_, clock_);
    return RunOn(io_, takeover.RunAsync(client_, server_.base_url(), std::move(source), std::move(successor), mode,
                                        reconcile, std::move(cancel)));
  }

  // Lists the writes in the order the server recorded them, as path and body. Reads are left out,
  // so an empty list means that nothing was changed on the server.
  std::vector<std::string> Posts() {
    std::vector<std::string> posts;
    for (const TakeoverRequest& request : server_.takeover().Requests()) {
      if (request.method == "POST") posts.push_back(request.path + " " + request.body);
    }
    return posts;
  }

  test_server::TestHubServer server_;
  // Declared before client_, whose transport is built on it, so that it is destroyed after the
  // client.
  boost::asio::io_context io_;
  std::shared_ptr<CallerHeaders> headers_;
  HttpClient client_;
  ManualClock clock_{kTakeoverNow};
  FixedLiveness liveness_;
};

TEST_F(SessionTakeoverTest, RefusesIdsItCannotUseBeforeAnyRequest) {
  struct Case {
    std::string source;
    std::string successor;
    TakeoverRefused expected;
  };
  const std::string self = "A session cannot continue itself: name the session whose work this one takes over.";
  // Ids are compared by meaning, not by spelling: " same " equals "same" once trimmed, and the
  // last pair is one identifier in two notations.
  const std::vector<Case> cases = {
      {"..", "b", {"'..' is not a session id.", "invalid_session_id"}},
      {"  ", "b", {"'  ' is not a session id.", "invalid_session_id"}},
      {"a/b", "b", {"'a/b' is not a session id.", "invalid_session_id"}},
      {"-.-", "b", {"'-.-' is not a session id.", "invalid_session_id"}},
      {"a", ".", {"'.' is not a session id.", "invalid_session_id"}},
      {" same ", "same", {self, "self_continuation"}},
      {"0a1b2c3d-0000-4000-8000-00000000000f", "0A1B2C3D00004000800000000000000F", {self, "self_continuation"}},
  };
  for (const Case& c : cases) {
    const auto result = Run(TakeoverMode::kOrdinary, false, c.source, c.successor);
    ASSERT_TRUE(result) << c.source;
    EXPECT_EQ(*result, TakeoverResult(c.expected)) << c.source;
  }
  // Covers all the cases above: not even the summary is requested for an id that is refused.
  EXPECT_TRUE(server_.takeover().Requests().empty());
}

TEST_F(SessionTakeoverTest, TheSummaryAnswerDecidesFirst) {
  struct Case {
    int status;
    TakeoverMode mode;
    TakeoverResult expected;
  };
  // Forcing does not get past a source that is missing or not visible, and a 401 is kept apart
  // from other failures so that the caller can tell a rejected credential from a broken read.
  const std::vector<Case> cases = {
      {404, TakeoverMode::kOrdinary,
       TakeoverRefused{"Session src was not found or is not visible to you.", "source_not_found"}},
      {404, TakeoverMode::kForced,
       TakeoverRefused{"Session src was not found or is not visible to you.", "source_not_found"}},
      {401, TakeoverMode::kHandoff, TakeoverUnauthorized{}},
      {500, TakeoverMode::kOrdinary, TakeoverFailed{"Reading session src failed: HTTP 500.", "source_unreadable"}},
  };
  // A source running here would be refused in ordinary and hand-off mode, so getting the summary's
  // answer instead shows that it is looked at before liveness.
  liveness_.answer = SourceLiveness::kRunningHere;
  for (const Case& c : cases) {
    Summary(c.status, "");
    const auto result = Run(c.mode);
    ASSERT_TRUE(result) << c.status;
    EXPECT_EQ(*result, c.expected) << c.status;
  }
}

TEST_F(SessionTakeoverTest, TheJudgeDecidesOnLivenessStatusAndLastActivity) {
  using L = SourceLiveness;
  using M = TakeoverMode;
  // The fixed moment that the ages in the table are measured against.
  const json::DateTimeOffset now = *json::DateTimeOffset::Parse("2025-01-31T12:00:00+00:00");
  const std::string active_tail = ") and did not run on this machine. If its agent is gone, ask the user, then retry with force.";
  struct Case {
    const char* name;
    L liveness;
    // Empty means that no summary text is available at all; the judge must cope with that as well
    // as with text that is not JSON.
    std::optional<std::string> summary;
    M mode;
    std::string label;       // empty: refused
    std::string refusal;     // code, then reason
  };
  // At noon an event at 11:00:00 is 3600 s old and still counts as active; one at 10:59:59 is 3601
  // s old and stale. An unparsable last_event_at falls back to started_at: 12:00 at +02:00 is
  // 10:00Z, two hours ago. An event in the future is active, not stale. A hand-off insists on an
  // ended status even when the process is proven to have exited, while an ordinary takeover
  // accepts the exit alone. A mode value outside the enumeration is treated as ordinary.
  const std::vector<Case> cases = {
      {"forced while running here", L::kRunningHere, "{}", M::kForced, "forced", ""},
      {"hand-off running here", L::kRunningHere, R"({"status":"ended"})", M::kHandoff, "",
       "source_active Session x is still running on this machine."},
      {"hand-off ended", L::kNotHere, R"({"status":"ENDED"})", M::kHandoff, "ended", ""},
      {"hand-off not ended", L::kProvenExited, R"({"status":"running"})", M::kHandoff, "",
       "source_not_ended Session x is no longer ended."},
      {"ordinary running here", L::kRunningHere, R"({"status":"ended"})", M::kOrdinary, "",
       "source_active Session x is still running on this machine. Take it over only if the user confirms, by "
       "retrying with force."},
      {"ordinary exited", L::kProvenExited, "not json", M::kOrdinary, "exited", ""},
      {"ordinary ended in capitals", L::kNotHere, R"({"status":"ENDED"})", M::kOrdinary, "ended", ""},
      {"exactly an hour", L::kNotHere, R"({"last_event_at":"2025-01-31T11:00:00Z"})", M::kOrdinary, "",
       "source_active Session x still looks active (last event 2025-01-31 11:00:00Z" + active_tail},
      {"an hour and a second", L::kNotHere, R"({"last_event_at":"2025-01-31T10:59:59Z"})", M::kOrdinary, "stale",
       ""},
      {"only started two hours ago", L::kNotHere, R"({"last_event_at":"soon","started_at":"2025-01-31T12:00:00+02:00"})",
       M::kOrdinary, "stale", ""},
      {"in the future", L::kNotHere, R"({"last_event_at":"2025-02-01T10:00:00+01:00"})", M::kOrdinary, "",
       "source_active Session x still looks active (last event 2025-02-01 09:00:00Z" + active_tail},
      {"no times", L::kNotHere, R"({"status":" "})", M::kOrdinary, "",
       "source_active Session x still looks active (last event unknown" + active_tail},
      {"no summary", L::kNotHere, std::nullopt, static_cast<M>(7), "",
       "source_active Session x still looks active (last event unknown" + active_tail},
  };
  for (const Case& c : cases) {
    const SessionTakeover::Judgement judgement = SessionTakeover::Judge("x", c.liveness, c.summary, c.mode, now);
    // An empty label marks a row that must be refused. Otherwise the label names the ground on
    // which the takeover was allowed.
    if (c.label.empty()) {
      ASSERT_TRUE(judgement.refusal) << c.name;
      EXPECT_EQ(judgement.refusal->code + " " + judgement.refusal->reason, c.refusal) << c.name;
    } else {
      EXPECT_FALSE(judgement.refusal) << c.name;
      EXPECT_EQ(judgement.label, c.label) << c.name;
    }
  }
}

TEST_F(SessionTakeoverTest, StalenessAgainstTheServerNeedsMoreThanAnHour) {
  // The same boundary as in the judge's table, this time through a whole run, with the age
  // measured by the fixture's clock: exactly one hour first, one second more below.
  Summary(200, R"({"status":"running","last_event_at":"2025-01-31T11:00:00+00:00"})");
  const auto active = Run();
  ASSERT_TRUE(active);
  ASSERT_TRUE(std::holds_alternative<TakeoverRefused>(*active));
  EXPECT_EQ(std::get<TakeoverRefused>(*active).code, "source_active");

  Summary(200, R"({"status":"running","last_event_at":"2025-01-31T10:59:59+00:00"})");
  const auto stale = Run();
  ASSERT_TRUE(stale);
  ASSERT_TRUE(std::holds_alternative<TakeoverCompleted>(*stale));
  EXPECT_EQ(Document(*stale).at("liveness"), "stale");
}

TEST_F(SessionTakeoverTest, ReconciliationSettlesTheAttemptedPrefixAndSendsTheRest) {
  WorkItems(R"([{"work_item_id":"A"},{"work_item_id":"B","label":"Bee"},{"work_item_id":"C"}])");
  // The successor already holds B. The null and the element without an id are passed over and do
  // not spoil the read.
  Script("GET", "/api/work-items/session/succ", {{200, R"([{"work_item_id":"B"},null,{"label":"x"}])"}});
  Plans("[]");
  Script("POST", "/api/work-items/declare", {{201, "{}"}});
  Claims(200, R"({"results":[]})");

  // Work items are declared in order, so finding B on the successor means that an earlier run got
  // at least that far. B is settled as attached. A comes before it and is missing, so it was tried
  // and failed and is reported as not_retried. C comes after it and is sent now.
  const auto result = Run(TakeoverMode::kHandoff, /*reconcile=*/true);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(std::holds_alternative<TakeoverCompleted>(*result));
  const TakeoverCompleted& completed = std::get<TakeoverCompleted>(*result);
  // A was not attached, and one such item is enough to mark the run as unsuccessful although it
  // ran to its end.
  EXPECT_TRUE(completed.unsuccessful);
  EXPECT_FALSE(completed.credential_rejected);
  EXPECT_EQ(Json(Document(*result)),
            R"({"continued_from":"src","liveness":"ended","work_items":{"status":"ok","items":[)"
            R"({"work_item_id":"A","label":"A","attached":false,"error":"not_retried"},)"
            R"({"work_item_id":"B","label":"Bee","attached":true},)"
            R"({"work_item_id":"C","label":"C","attached":true}]},"plans":[],"skipped_plans":[],)"
            R"("loose_end_claims":{"status":"ok","results":[]}})");
  // C is the only work item sent; A and B are settled from what was read.
  EXPECT_EQ(Posts(), (std::vector<std::string>{
                         R"(/api/work-items/declare {"session_id":"succ","work_item_id":"C"})",
                         R"(/api/loose-ends/adopt {"previous_session_id":"src","session_id":"succ"})"}));
  // The reads must carry the reservation header too, not just the writes.
  for (const TakeoverRequest& request : server_.takeover().Requests()) {
    EXPECT_EQ(request.Header("x-drav-source-reservation"), "resv-1") << request.path;
  }
  const HandoffOutcomeDto outcome = HandoffOutcomes::From(kSource, "T", *result);
  // The state says that the run finished, not that everything was carried over. The failure of A
  // shows only in its own line.
  EXPECT_EQ(outcome.state, "done");
  EXPECT_EQ(outcome.items->size(), 3u);  // no claims line for an empty "ok"
  EXPECT_EQ((*outcome.items)[0], (HandoffOutcomeItemDto{"work_item", "A", "failed", "not_retried"}));
}

TEST_F(SessionTakeoverTest, APrimaryWorkItemIsDeclaredLastAndThePlansInTheirOrder) {
  liveness_.answer = SourceLiveness::kProvenExited;
  // A comes first in the list but is primary, so it is declared after B. The element without an id
  // and the null are skipped without being reported.
  WorkItems(R"([{"work_item_id":"A","is_primary":true},{"work_item_id":"B","label":"L"},{"label":"no id"},null])");
  // Of these open tasks t9 is the one sent: being in progress outranks the pending tasks, although
  // t1 has the lowest ordinal among those that carry one.
  const std::string task = R"("tasks":[{"task_id":"t2","status":"pending","ordinal":2},)"
                           R"({"task_id":"t1","status":"pending","ordinal":1},)"
                           R"({"task_id":"t9","status":"in_progress","title":"Doing","note":"n"}])";
  // Plans go out by declaration date, then those without a date, and the current one last: old,
  // undated, cur. The date of cur would put it before undated, so it is the is_current flag that
  // moves it. One task is sent for each plan. The plans new, done and empty are passed over, each
  // with a reason: its open task has the source "user", it is finished, or it has no open task.
  Plans(R"([{"plan_id":"cur","is_current":true,"declared_at":"2025-01-01T00:00:00Z",)" + task +
        R"(},{"plan_id":"new","declared_at":"2025-01-02T00:00:00Z","tasks":[{"task_id":"u","status":"pending",)"
        R"("source":"user"}]},{"plan_id":"undated","tasks":[{"task_id":"k","status":"pending","ordinal":"1"}]},)"
        R"({"plan_id":"done","progress":{"finished":true}},{"plan_id":"empty","tasks":[{"task_id":"d","status":"done"}]},)"
        R"({"plan_id":"old","declared_at":"2024-12-31T00:00:00Z","tasks":[{"task_id":"o","status":"pending"}]}])");
  Script("POST", "/api/work-items/declare", {{200, "{}"}});
  Script("POST", "/api/plans/old/tasks/o", {{200, "{}"}});
  Script("POST", "/api/plans/undated/tasks/k", {{200, "{}"}});
  Script("POST", "/api/plans/cur/tasks/t9", {{200, "{}"}});
  // The claim was acquired, but its session_id names "other" and not the successor, so the claims
  // section becomes "partial".
  Claims(200, R"({"results":[{"outcome":"acquired","attempted_claim_id":"c1","claim":{"claim_id":"c1","session_id":"other"}}]})");

  const auto result = Run();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(Posts(), (std::vector<std::string>{
                         R"(/api/work-items/declare {"session_id":"succ","work_item_id":"B"})",
                         R"(/api/work-items/declare {"session_id":"succ","work_item_id":"A"})",
                         R"(/api/plans/old/tasks/o {"session_id":"succ","status":"pending"})",
                         R"(/api/plans/undated/tasks/k {"session_id":"succ","status":"pending"})",
                         R"(/api/plans/cur/tasks/t9 {"session_id":"succ","status":"in_progress","note":"n"})",
                         R"(/api/loose-ends/adopt {"previous_session_id":"src","session_id":"succ"})"}));
  const bj::object document = Document(*result);
  EXPECT_EQ(document.at("current_plan_id"), "cur");
  EXPECT_EQ(Json(document.at("skipped_plans")),
            R"([{"plan_id":"new","reason":"not_adoptable"},{"plan_id":"done","reason":"finished"},)"
            R"({"plan_id":"empty","reason":"no_open_task"}])");
  EXPECT_EQ(document.at("loose_end_claims").at("status"), "partial");
  EXPECT_TRUE(std::get<TakeoverCompleted>(*result).unsuccessful);
}

TEST_F(SessionTakeoverTest, AnUnauthorizedReadWinsBeforeAnythingIsWritten) {
  Script("GET", "/api/work-items/session/src", {{401, ""}});
  // Both reads fail. The 401 must win over the 500, which alone would only be recorded in the
  // document.
  Script("GET", "/api/sessions/src/plans", {{500, ""}});
  const auto result = Run();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, TakeoverResult(TakeoverUnauthorized{}));

  WorkItems("[]");
  Plans("[]");
  // Without the successor's work items a reconciling run cannot tell which ones were already
  // declared, so it stops here instead of risking to declare them again.
  Script("GET", "/api/work-items/session/succ", {{500, ""}});
  const auto unreadable = Run(TakeoverMode::kOrdinary, /*reconcile=*/true);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(*unreadable,
            TakeoverResult(TakeoverFailed{"Reading the work items session succ holds failed.", "successor_unreadable"}));
  // Covers both runs above: each of them ended before its first write.
  EXPECT_TRUE(Posts().empty());
}

TEST_F(SessionTakeoverTest, ALostReservationStopsTheRunWithWhatWasBuilt) {
  WorkItems(R"([{"work_item_id":"A"}])");
  Plans(R"([{"plan_id":"p1","tasks":[{"task_id":"t","status":"pending"}]},)"
        R"({"plan_id":"p2","tasks":[{"task_id":"t","status":"pending"}]}])");
  Script("POST", "/api/work-items/declare", {{200, "{}"}});
  // This code means that the source is no longer reserved for this run, so any further write could
  // collide with another takeover. The run stops at once, unlike after an ordinary failed write.
  Script("POST", "/api/plans/p1/tasks/t", {{409, R"({"code":"source_reservation_lost"})"}});
  const auto result = Run(TakeoverMode::kHandoff);
  ASSERT_TRUE(result);
  ASSERT_TRUE(std::holds_alternative<TakeoverInterrupted>(*result));
  EXPECT_EQ(std::get<TakeoverInterrupted>(*result).code, "source_reservation_lost");
  const bj::object document = Document(*result);
  // The two plans show the difference between tried and not tried: p1 has attached false with an
  // error, while p2 was never sent and keeps attached null.
  EXPECT_EQ(Json(document.at("plans")),
            "[{\"plan_id\":\"p1\",\"task_id\":\"t\",\"title\":null,\"status\":\"pending\",\"attached\":false,"
            "\"error\":\"HTTP 409 \u2014 source_reservation_lost\"},"
            R"({"plan_id":"p2","task_id":"t","title":null,"status":"pending","attached":null}])");
  // Claims come after the plans, so their fate is unknown, not failed.
  EXPECT_EQ(Json(document.at("loose_end_claims")), R"({"status":"unknown"})");
  EXPECT_EQ(Posts().size(), 2u);  // no second plan write, no claim adoption
  const HandoffOutcomeDto outcome = HandoffOutcomes::From(kSource, std::nullopt, *result);
  EXPECT_EQ(outcome.state, "failed");
  EXPECT_EQ(outcome.detail, "source_reservation_lost");

  // Another 409 code is an ordinary failure.
  Script("POST", "/api/plans/p1/tasks/t", {{409, R"({"code":"conflict"})"}});
  // With the failure of p1 merely recorded, the run continues to p2 and the claims, so both need
  // an answer now.
  Script("POST", "/api/plans/p2/tasks/t", {{200, "{}"}});
  Claims(200, R"({"results":[]})");
  const auto other = Run(TakeoverMode::kHandoff);
  ASSERT_TRUE(other);
  ASSERT_TRUE(std::holds_alternative<TakeoverCompleted>(*other));
  EXPECT_EQ(Document(*other).at("plans").at(0).at("error"), "HTTP 409");
  // Neither plan is flagged as current. The write for p1 failed, so p2, the one that was attached,
  // is named.
  EXPECT_EQ(Document(*other).at("current_plan_id"), "p2");
}

TEST_F(SessionTakeoverTest, CancellationBetweenTwoWritesKeepsTheRestUnattempted) {
  WorkItems(R"([{"work_item_id":"A"},{"work_item_id":"B"},{"work_item_id":"C"}])");
  Plans(R"([{"plan_id":"p","tasks":[{"task_id":"t","status":"pending"}]}])");
  Script("POST", "/api/work-items/declare", {{200, "{}"}});
  CancelSource cancel;
  int declared = 0;
  headers_->after = [&](const std::string& url) {
    // Fires on the answer to the second declare, so the cancellation falls between the writes for
    // B and C.
    if (url.ends_with("/declare") && ++declared == 2) cancel.Cancel();
  };
  const auto result = Run(TakeoverMode::kOrdinary, false, kSource, kSuccessor, cancel.Token());
  ASSERT_TRUE(result);
  ASSERT_TRUE(std::holds_alternative<TakeoverInterrupted>(*result));
  EXPECT_EQ(std::get<TakeoverInterrupted>(*result).code, "cancelled");
  const HandoffOutcomeDto outcome = HandoffOutcomes::From(kSource, std::nullopt, *result);
  EXPECT_EQ(outcome.detail, "cancelled");
  std::vector<std::string> lines;
  for (const HandoffOutcomeItemDto& item : *outcome.items) lines.push_back(*item.label + ":" + *item.result);
  // B was answered before the cancellation was noticed and counts as carried. What comes after it
  // is unknown, because it was never sent. The plan has no title, so its id serves as the label.
  EXPECT_EQ(lines, (std::vector<std::string>{"A:carried", "B:carried", "C:unknown", "p:unknown",
                                             "Loose-end claims:unknown"}));
}

TEST_F(SessionTakeoverTest, ClaimAdoptionAnswers) {
  WorkItems("[]");
  Plans("[]");
  struct Case {
    int status;
    std::string body;
    std::string section;
  };
  // A bare 404 means that the server does not offer claims, while a 404 with a code is a real
  // failure. The code joins the error text only when it has the expected form: "Bad-Code" and a
  // code with a trailing newline are dropped, leaving just the HTTP status. A 200 without a
  // results list is malformed, and a claim transferred to the successor makes the section ok.
  const std::vector<Case> cases = {
      {404, "", R"({"status":"unsupported","results":[]})"},
      {404, R"({"code":"gone"})", "{\"status\":\"failed\",\"results\":[],\"error\":\"HTTP 404 \u2014 gone\"}"},
      {503, R"({"code":"next_work_unavailable"})",
       "{\"status\":\"unavailable\",\"results\":[],\"error\":\"HTTP 503 \u2014 next_work_unavailable\"}"},
      {500, R"({"code":"Bad-Code"})", R"({"status":"failed","results":[],"error":"HTTP 500"})"},
      {500, R"({"code":"trailing\n"})", R"({"status":"failed","results":[],"error":"HTTP 500"})"},
      {401, "", R"({"status":"failed","results":[],"error":"HTTP 401"})"},
      {200, "{}", R"({"status":"failed","results":[],"error":"malformed response"})"},
      {200,
       R"({"results":[{"outcome":"transferred","attempted_claim_id":"c","claim":{"claim_id":"c","session_id":"succ"}}]})",
       R"({"status":"ok","results":[{"outcome":"transferred","attempted_claim_id":"c","claim":{"claim_id":"c","session_id":"succ"}}]})"},
  };
  for (const Case& c : cases) {
    Claims(c.status, c.body);
    const auto result = Run();
    ASSERT_TRUE(result) << c.body;
    ASSERT_TRUE(std::holds_alternative<TakeoverCompleted>(*result)) << c.body;
    EXPECT_EQ(Json(Document(*result).at("loose_end_claims")), c.section) << c.status << " " << c.body;
    // A 401 at this point does not discard the run as it does during the reads. Earlier writes may
    // already have taken effect, so the document is kept and the rejected credential is flagged
    // both beside it and inside it.
    EXPECT_EQ(std::get<TakeoverCompleted>(*result).credential_rejected, c.status == 401) << c.body;
    EXPECT_EQ(Document(*result).contains("unauthorized"), c.status == 401) << c.body;
  }
}

TEST_F(SessionTakeoverTest, UnreadableWorkItemsAndPlansAreRecordedAndTheRunGoesOn) {
  // This particular error gives a status of its own. Another 403, as scripted further down, is an
  // ordinary failure that keeps its HTTP status.
  Script("GET", "/api/work-items/session/src", {{403, R"({"error":"work_items_not_in_plan"})"}});
  Script("GET", "/api/sessions/src/plans", {{500, ""}});
  Claims(200, R"({"results":[]})");
  auto result = Run();
  ASSERT_TRUE(result);
  bj::object document = Document(*result);
  EXPECT_EQ(Json(document.at("work_items")), R"({"status":"not_in_plan","items":[]})");
  // A failed plan read does not stop the run; it is noted here and marks the result as
  // unsuccessful.
  EXPECT_EQ(document.at("plans_error"), "HTTP 500");
  EXPECT_TRUE(std::get<TakeoverCompleted>(*result).unsuccessful);

  Script("GET", "/api/work-items/session/src", {{403, R"({"error":"other"})"}});
  std::string twenty = "[";
  // Builds exactly twenty plans, p0 to p19. A list of that length is reported as truncated, since
  // more plans may exist beyond it.
  for (int i = 0; i < 20; ++i) twenty += std::string(i ? "," : "") + R"({"plan_id":"p)" + std::to_string(i) + R"("})";
  Plans(twenty + "]");
  result = Run();
  ASSERT_TRUE(result);
  document = Document(*result);
  EXPECT_EQ(Json(document.at("work_items")), R"({"status":"failed","error":"HTTP 403","items":[]})");
  EXPECT_EQ(document.at("plans_truncated"), true);

  WorkItems("[1]");
  // A null element is skipped elsewhere, but a number makes the run itself fail, so there is no
  // takeover result at all.
  EXPECT_FALSE(Run());  // an element the run cannot follow
}

TEST(HandoffOutcomesTest, LinesOfAnOutcomeDocument) {
  // Flattens each item to kind|label|result|detail, with a dash for a missing detail. The parsed
  // document is dereferenced unchecked, so the texts below must be valid JSON.
  const auto lines = [](const std::string& document) {
    std::vector<std::string> text;
    for (const HandoffOutcomeItemDto& item : HandoffOutcomes::Itemise(*json::ParseElement(document))) {
      text.push_back(*item.kind + "|" + *item.label + "|" + *item.result + "|" + item.detail.value_or("-"));
    }
    return text;
  };
  using Lines = std::vector<std::string>;
  // A document without any sections gives no lines; a section that is absent is not reported as
  // unknown.
  EXPECT_EQ(lines(R"({"continued_from":"s"})"), Lines{});
  // The section's status outranks its items: one skipped line stands for the whole section, even
  // though the item says that it was attached.
  EXPECT_EQ(lines(R"({"work_items":{"status":"not_in_plan","items":[{"work_item_id":"A","attached":true}]}})"),
            Lines{"work_item|Work items|skipped|not_in_plan"});
  EXPECT_EQ(lines(R"({"work_items":{"status":"failed","error":"HTTP 500","items":[]},"plans_error":"x"})"),
            (Lines{"work_item|Work items|failed|HTTP 500", "plans|Plans|failed|x"}));
  // An attached value that is not a boolean counts as unknown. A null title falls back to the plan
  // id, so P is labelled by its id and Q by its title. A partial claims section is shown as
  // refused.
  EXPECT_EQ(lines(R"({"plans":[{"plan_id":"P","title":null,"attached":"yes"},{"plan_id":"Q","title":"T",)"
                  R"("attached":false,"error":"HTTP 500"}],"skipped_plans":[{"plan_id":"R","reason":"finished"}],)"
                  R"("plans_truncated":true,"loose_end_claims":{"status":"partial"}})"),
            (Lines{"plan|P|unknown|-", "plan|T|failed|HTTP 500", "plan|R|skipped|finished",
                   "plans|Plans|unknown|only the 20 most recently touched plans were checked",
                   "claims|Loose-end claims|refused|-"}));
  // An ok section with no results gives no line, since there was nothing to carry; a single result
  // is enough for a carried line.
  for (const auto& [claims, line] : std::vector<std::pair<std::string, Lines>>{
           {R"({"status":"ok","results":[]})", {}},
           {R"({"status":"ok","results":[{}]})", {"claims|Loose-end claims|carried|-"}},
           {R"({"status":"unavailable"})", {"claims|Loose-end claims|skipped|unavailable"}},
           {R"({"status":"failed","error":"E"})", {"claims|Loose-end claims|failed|E"}},
           {R"({"status":"unknown"})", {"claims|Loose-end claims|unknown|-"}}}) {
    EXPECT_EQ(lines(R"({"loose_end_claims":)" + claims + "}"), line) << claims;
  }
  // A run in progress has an empty list of items, not an absent one, and so does a refusal.
  EXPECT_EQ(HandoffOutcomes::Running("s", "T"), (HandoffOutcomeDto{"s", "T", "running", std::nullopt,
                                                                   std::vector<HandoffOutcomeItemDto>{}}));
  EXPECT_EQ(HandoffOutcomes::Refused("s", std::nullopt, "source_active").items, std::vector<HandoffOutcomeItemDto>{});
  // A rejected credential takes precedence over an otherwise completed run: the state is
  // "unauthorized", where an unsuccessful run without that flag is "done".
  const TakeoverResult rejected = TakeoverCompleted{*json::ParseElement(R"({"continued_from":"s"})"), true, true};
  EXPECT_EQ(HandoffOutcomes::From("s", std::nullopt, rejected).state, "unauthorized");
  // The detail holds the code; the reason, "r", does not appear in the outcome.
  EXPECT_EQ(HandoffOutcomes::From("s", std::nullopt, TakeoverFailed{"r", "successor_unreadable"}),
            (HandoffOutcomeDto{"s", std::nullopt, "failed", "successor_unreadable", std::vector<HandoffOutcomeItemDto>{}}));
}

}  // namespace
}  // namespace drav
