/*
 * Drives the citation client against scripted HTTP servers and checks how it folds the answers
 * into one outcome. References are sent without duplicates in batches of at most 64, and each ends
 * up certified with a digest or counted as dropped. An answer showing that the scope has moved
 * discards even earlier certifications, while other failures lose only what was not yet certified.
 * The fixture handles scripted answers with a clock that stands still; the tests outside it cover
 * the time limit, lost connections and cancellation, where request timing matters.
 */
#include "eval/evidence_citation_client.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
#include "core/json/json.h"
#include "core/wire/eval_evidence_records.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using test_server::EvidenceAnswer;
using test_server::EvidenceRequest;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;
using testing_support::ManualClock;

// Contains a slash and a space so that the path is only right if the client percent-encodes it;
// SentBatches checks the encoded form.
constexpr std::string_view kCitationSession = "sess/1 x";
constexpr std::string_view kCitationVersion = "v7";

// One row of a scripted answer, certified unless told otherwise. The ref "null" is special and
// produces a JSON null instead of an object.
struct CitationRow {
  std::string ref;
  std::string state = "certified";
  std::optional<std::string> digest;
  std::optional<std::string> code;
};

// A certification answer of `version` with `rows` (each a JSON row; "null"
// writes a null row).
std::string CitationAnswer(const std::vector<CitationRow>& rows, std::string_view version = kCitationVersion) {
  std::string text = R"({"scope_version":")" + std::string(version) + R"(","citations":[)";
  for (size_t i = 0; i < rows.size(); ++i) {
    // Written before the null check, so a null row is separated from its neighbours like the
    // others.
    if (i) text += ',';
    if (rows[i].ref == "null") {
      text += "null";
      continue;
    }
    text += json::Write(EvidenceCitationEntryDto{
                            .ref = rows[i].ref, .state = rows[i].state, .digest = rows[i].digest, .code = rows[i].code})
                .value();
  }
  return text + "]}";
}

// The digest is derived from the reference, and CitationsOf uses the same rule, so a digest
// attached to the wrong reference shows up as a difference.
CitationRow Certified(std::string ref) { return {.ref = ref, .digest = "d-" + ref}; }
// This refusal code is the one the client answers by sending the reference again; a refusal with
// another code or with none is final.
CitationRow WorkBudget(std::string ref) { return {.ref = std::move(ref), .state = "refused", .code = "work_budget"}; }

// "r<from>" to "r<to - 1>".
std::vector<std::string> CitationRange(int from, int to) {
  std::vector<std::string> refs;
  for (int i = from; i < to; ++i) refs.push_back("r" + std::to_string(i));
  return refs;
}
std::vector<std::string> CitationRefs(int count) { return CitationRange(0, count); }

std::vector<EvalEvidenceCitation> CitationsOf(const std::vector<std::string>& refs) {
  std::vector<EvalEvidenceCitation> citations;
  for (const std::string& ref : refs) citations.push_back({.ref = ref, .digest = "d-" + ref});
  return citations;
}

class EvidenceCitationClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // Runs one certification with a fresh client, so no state carries over between calls except what
  // the server has recorded. Taking value() means it serves only cases that end in an outcome, not
  // in an error.
  EvidenceCertificationOutcome Certify(std::vector<std::string> refs, std::vector<EvidenceAnswer> answers) {
    server_.evidence().Script("POST", "evidence-citations", std::move(answers));
    EvidenceCitationClient client(http_, server_.base_url() + "/", std::string(kCitationSession), clock_);
    return RunOn(io_, client.CertifyAsync("tok-1", std::string(kCitationVersion), std::move(refs), {})).value();
  }
  // The reference lists of the certification requests sent so far.
  std::vector<std::vector<std::string>> SentBatches() {
    // Covers each request since the server started, so a test that certifies more than once has to
    // skip the earlier batches itself.
    std::vector<std::vector<std::string>> batches;
    for (const EvidenceRequest& request : server_.evidence().Requests("POST", "evidence-citations")) {
      EXPECT_EQ(request.session_id, "sess%2F1%20x");
      Result<EvidenceCitationsRequestDto> body = json::Read<EvidenceCitationsRequestDto>(request.body);
      EXPECT_TRUE(body.has_value()) << request.body;
      // The failure is already recorded; skipping avoids reading a body that did not parse.
      if (!body) continue;
      EXPECT_EQ(body->token, "tok-1");
      batches.push_back(body->refs);
    }
    return batches;
  }

  test_server::TestHubServer server_;
  // Declared before http_, whose initializer passes it to the transport. Members are destroyed in
  // reverse order, so the context also outlives the client that uses it.
  boost::asio::io_context io_;
  ManualClock clock_;
  HttpClient http_{"evidence", std::make_shared<CurlTransport>(io_, TransportOptions{})};
};

TEST_F(EvidenceCitationClientTest, SendsDistinctReferencesInBatchesAndKeepsTheInputOrder) {
  // 65 distinct references, the first one three times; the server answers
  // its rows in reverse, with a row for a stranger, a second row for r0, a
  // null row and a "certified" row without a digest.
  std::vector<std::string> refs = CitationRefs(65);
  // Places the repeats after r2, so duplicates have to be recognised even when they are not at the
  // end.
  refs.insert(refs.begin() + 3, {"r0", "r0"});
  std::vector<CitationRow> first_rows = {{.ref = "stranger", .digest = "x"}, {.ref = "null"}};
  // Rows run from r63 down to r0, so a client that matched rows by position would mix them up. The
  // row for r5 says "certified" but has no digest.
  for (int i = 63; i >= 0; --i)
    first_rows.push_back(i == 5 ? CitationRow{.ref = "r5"} : Certified("r" + std::to_string(i)));
  // The first row for r0 certified it; this later refusal must not undo that.
  first_rows.push_back({.ref = "r0", .state = "refused", .code = "other"});
  const EvidenceCertificationOutcome outcome =
      Certify(refs, {{200, CitationAnswer(first_rows)}, {200, CitationAnswer({{.ref = "r64", .state = "refused"}})}});

  // r5 is removed for its missing digest and r64 was refused, which makes the two dropped. The
  // rest must be back in input order despite the reversed answer.
  std::vector<std::string> certified = CitationRefs(64);
  certified.erase(certified.begin() + 5);
  EXPECT_EQ(outcome, (EvidenceCertificationOutcome{.certified = CitationsOf(certified), .dropped = 2}));
  const std::vector<std::vector<std::string>> batches = SentBatches();
  // The batches are indexed below, so a different number has to end the test here.
  ASSERT_EQ(batches.size(), 2u);
  // The repeated r0 takes no room: the first batch still reaches r63, and r64 goes alone.
  EXPECT_EQ(batches[0], CitationRefs(64));
  EXPECT_EQ(batches[1], std::vector<std::string>{"r64"});
}

TEST_F(EvidenceCitationClientTest, FoldsEachScriptedAnswer) {
  const std::vector<std::string> sixty_five = CitationRefs(65);
  const std::vector<std::string> first_batch = CitationRefs(64);
  std::vector<CitationRow> first_batch_rows;
  for (const std::string& ref : first_batch) first_batch_rows.push_back(Certified(ref));
  const EvidenceAnswer first_certified{200, CitationAnswer(first_batch_rows)};
  const EvidenceAnswer last_certified{200, CitationAnswer({Certified("r64")})};
  // All 65 count as dropped, including the 64 the first batch had certified, because a
  // certification is worthless once its scope is lost.
  const EvidenceCertificationOutcome lost{.scope_lost = true, .dropped = 65};

  // Each case gives the references, the scripted answers in order, and the outcome and batches to
  // expect. With 130 references and an unreadable second answer, r64 to r127 are lost and r128 and
  // r129 are never sent, so 64 + 2 = 66 are dropped. Work-budget refusals are repeated only while
  // a batch certifies something: "a" and "c" go again after "b" succeeds, then are dropped when
  // the second answer makes no progress.
  const struct {
    std::string name;
    std::vector<std::string> refs;
    std::vector<EvidenceAnswer> answers;
    EvidenceCertificationOutcome expected;
    std::vector<std::vector<std::string>> batches;
  } cases[] = {
      {"a 409 on the second batch loses what the first certified",
       sixty_five,
       {first_certified, {409, R"({"code":"moved"})"}},
       lost,
       {first_batch, {"r64"}}},
      {"a 404 loses the scope", sixty_five, {{404, ""}}, lost, {first_batch}},
      {"another scope version loses the scope",
       sixty_five,
       {first_certified, {200, CitationAnswer({Certified("r64")}, "v8")}},
       lost,
       {first_batch, {"r64"}}},
      {"a 500 drops its batch and the next still goes",
       sixty_five,
       {{500, "oops"}, last_certified},
       {.certified = CitationsOf({"r64"}), .dropped = 64},
       {first_batch, {"r64"}}},
      {"an unreadable answer drops the rest and keeps earlier certifications",
       CitationRefs(130),
       {first_certified, {200, "{not json"}},
       {.certified = CitationsOf(first_batch), .dropped = 66},
       {first_batch, CitationRange(64, 128)}},
      {"an answer without its scope version is unreadable",
       {"a", "b"},
       {{200, R"({"citations":[]})"}},
       {.dropped = 2},
       {{"a", "b"}}},
      {"a null answer certifies nothing", {"a", "b"}, {{200, " null "}}, {.dropped = 2}, {{"a", "b"}}},
      {"work-budget refusals go again at the front while the batch progresses",
       {"a", "b", "c"},
       {{200, CitationAnswer({Certified("b"), WorkBudget("a"), WorkBudget("c")})},
        {200, CitationAnswer({WorkBudget("a"), WorkBudget("c")})}},
       {.certified = CitationsOf({"b"}), .dropped = 2},
       {{"a", "b", "c"}, {"a", "c"}}},
      {"retries lead the next batch",
       CitationRefs(66),
       {{200, CitationAnswer([&] {
           // Two refusals and 62 certified rows. The retries lead the next batch, followed by the
           // two references not yet sent: r0, r1, r64, r65.
           std::vector<CitationRow> rows{WorkBudget("r0"), WorkBudget("r1")};
           for (int i = 2; i < 64; ++i) rows.push_back(Certified("r" + std::to_string(i)));
           return rows;
         }())},
        {200, CitationAnswer({Certified("r0"), Certified("r64"), Certified("r65"), Certified("r1")})}},
       {.certified = CitationsOf(CitationRefs(66))},
       {first_batch, {"r0", "r1", "r64", "r65"}}},
      {"a row missing for a reference drops it",
       {"a", "b"},
       {{200, CitationAnswer({Certified("b")})}},
       {.certified = CitationsOf({"b"}), .dropped = 1},
       {{"a", "b"}}},
      {"the same reference three times counts once",
       {"a", "a", "a"},
       {{200, CitationAnswer({})}},
       {.dropped = 1},
       {{"a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by all cases, so the batches already recorded are counted first and
    // removed afterwards.
    const size_t before = SentBatches().size();
    EXPECT_EQ(Certify(c.refs, c.answers), c.expected);
    std::vector<std::vector<std::string>> batches = SentBatches();
    batches.erase(batches.begin(), batches.begin() + static_cast<ptrdiff_t>(before));
    EXPECT_EQ(batches, c.batches);
  }
}

TEST_F(EvidenceCitationClientTest, AnEmptyListSendsNothing) {
  // The scripted 500 would turn up as a failure if a request were made after all.
  EXPECT_EQ(Certify({}, {{500, ""}}), EvidenceCertificationOutcome{});
  EXPECT_TRUE(server_.evidence().Requests().empty());
}

// The 90 s limit runs on the injected clock across all batches, and a lost
// connection ends the certification like it.
TEST(EvidenceCitationClientLimitTest, TheTimeLimitAndTransportFailuresDropWhatIsLeft) {
  // Both endings must give the same outcome: what was certified is kept and the remainder is
  // dropped, without an error.
  for (const bool drop_connection : {false, true}) {
    SCOPED_TRACE(drop_connection);
    ManualClock clock;
    int requests = 0;
    HttpTestServer server([&](const ReceivedRequest& request) {
      if (++requests == 1) {
        // Uses up 89 of the 90 seconds during the first batch, so the second can only run out of
        // time if the limit spans the whole certification and is not renewed per batch.
        clock.Advance(std::chrono::seconds(89));
        std::vector<CitationRow> rows;
        for (int i = 0; i < 64; ++i) rows.push_back(Certified("r" + std::to_string(i)));
        return TestResponse{.body = CitationAnswer(rows)};
      }
      // Confirms that this is the second batch and not a repeat of the first.
      EXPECT_NE(request.body.find("r64"), std::string::npos);
      if (drop_connection) return TestResponse{.drop_connection = true};
      // Brings the clock to 89 + 1 = 90 seconds while the request is still open.
      clock.Advance(std::chrono::seconds(1));
      // The answer is held back in real time, so it is the injected clock that has to end the
      // wait.
      return TestResponse{.delay = std::chrono::seconds(30)};
    });
    boost::asio::io_context io;
    HttpClient http("evidence", std::make_shared<CurlTransport>(io, TransportOptions{}));
    EvidenceCitationClient client(http, server.Url("/"), "s1", clock);
    const EvidenceCertificationOutcome outcome =
        RunOn(io, client.CertifyAsync("tok", std::string(kCitationVersion), CitationRefs(200), {})).value();
    // 200 - 64 = 136: the batch in flight and the references never sent are counted alike.
    EXPECT_EQ(outcome, (EvidenceCertificationOutcome{.certified = CitationsOf(CitationRefs(64)), .dropped = 136}));
    // A dropped connection may be tried again by the transport.
    if (!drop_connection) EXPECT_EQ(requests, 2);
  }
}

// Unlike the time limit, which gives a partial outcome, cancellation by the caller must surface as
// an error.
TEST(EvidenceCitationClientLimitTest, TheCallersCancellationIsAnError) {
  boost::asio::io_context io;
  CancelSource cancel;
  HttpTestServer server([&](const ReceivedRequest&) {
    // Cancels once the request has reached the server, so it hits a transfer in progress. Posting
    // runs the cancellation on the same io_context as the client and not inside the server's
    // handler.
    boost::asio::post(io, [&cancel] { cancel.Cancel(); });
    return TestResponse{.delay = std::chrono::seconds(30)};
  });
  // Never advanced, so the time limit can't be what ends the call.
  ManualClock clock;
  HttpClient http("evidence", std::make_shared<CurlTransport>(io, TransportOptions{}));
  EvidenceCitationClient client(http, server.Url("/"), "s1", clock);
  Result<EvidenceCertificationOutcome> cancelled = RunOn(io, client.CertifyAsync("tok", "v", {"a"}, cancel.Token()));
  // error() is read next and needs a result that holds one.
  ASSERT_TRUE(cancelled.has_error());
  EXPECT_TRUE(cancelled.error().IsCancelled());
}

}  // namespace
}  // namespace drav
