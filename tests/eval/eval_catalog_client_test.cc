/*
 * Fetches an evaluation catalog over HTTP from a local test server and checks which replies are
 * refused and what the observer is told. Each fetch follows the same path: a test scripts a reply
 * for the catalog route, Fetch() runs the client on the fixture's io_context, and the observer
 * records any failure line. A refused catalog leaves one line behind, while an accepted one leaves
 * none.
 */
#include "eval/eval_catalog_client.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
#include "tests/support/eval_observer_double.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing::RunOn;
using testing_support::ManualClock;
using testing_support::RecordingEvalObserver;

// The values are pasted into the JSON without escaping, so arguments must not contain quotes or
// backslashes.
std::string CatalogQuestion(std::string id, std::string category = "quality", std::string title = "T") {
  return R"({"category":")" + category + R"(","id":")" + id + R"(","title":")" + title +
         R"(","question_text":"Q?","prompt":"P","prompt_version":"1","needs_tools":false})";
}

// Takes the questions as raw JSON text, which lets a case pass an empty array or a null entry.
std::string Catalog(const std::string& questions, std::string retrospective = "r") {
  return R"({"retrospective_prompt":")" + retrospective + R"(","retrospective_prompt_version":"1","questions":)" +
         questions + "}";
}

class EvalCatalogClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  Result<EvalCatalogDto> Fetch(RecordingEvalObserver& observer) {
    return RunOn(io_, EvalCatalogClient::FetchAsync(server_.base_url(), http_, observer, clock_, {}));
  }

  test_server::TestHubServer server_;
  // Must be declared before http_, whose transport is built on it; members are destroyed in
  // reverse order, so the client goes first.
  boost::asio::io_context io_;
  ManualClock clock_;
  HttpClient http_{"eval", std::make_shared<CurlTransport>(io_, TransportOptions{})};
};

TEST_F(EvalCatalogClientTest, RefusesABadCatalogWithOneReport) {
  // Some cases break two rules to fix the order of checks: an empty list is reported before a
  // blank retrospective prompt, and a blank id before a blank category. In the duplicate case "Q1"
  // passes beside "q1", as ids differ by case; the third entry is the repeat.
  const struct {
    int status;
    std::string body;
    std::string failure;
  } cases[] = {
      {401, "", "authentication failed -- run 'drav login' to re-authenticate"},
      {403, "", "failed to load eval catalog: HTTP 403"},
      {500, "", "failed to load eval catalog: HTTP 500"},
      {200, " null ", "eval catalog response was not valid JSON"},
      {200, Catalog("[]"), "eval catalog is empty or missing the questions array"},
      {200, Catalog("[]", "   "), "eval catalog is empty or missing the questions array"},
      {200, Catalog("[" + CatalogQuestion("q1") + "]", "   "), "eval catalog retrospective_prompt is empty"},
      {200, Catalog("[null]"), "eval catalog contains a null question entry"},
      {200, Catalog("[" + CatalogQuestion(" ", "") + "]"),
       "eval catalog question is malformed (missing id/question_text/prompt/prompt_version): ' '"},
      {200, Catalog("[" + CatalogQuestion("q1", " ") + "]"), "Catalog question 'q1' has blank category."},
      {200, Catalog("[" + CatalogQuestion("q1", "c", "") + "]"), "Catalog question 'q1' has blank title."},
      {200, Catalog("[" + CatalogQuestion("q1") + "," + CatalogQuestion("Q1") + "," + CatalogQuestion("q1") + "]"),
       "eval catalog has a duplicate question id: 'q1'"},
  };
  for (const auto& c : cases) {
    server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{c.status, c.body}});
    // A new observer for each case keeps earlier lines out, so comparing the whole vector also
    // proves there was exactly one report.
    RecordingEvalObserver observer;
    EXPECT_FALSE(Fetch(observer)) << c.failure;
    EXPECT_EQ(observer.lines(), std::vector<std::string>{"failed: " + c.failure});
  }
  // A question without "needs_tools" fails the whole read with the parser's words.
  server_.eval_routes().Script(
      "GET", std::string(test_server::kEvalCatalogPath),
      {{200,
        Catalog(R"([{"category":"c","id":"q","title":"t","question_text":"x","prompt":"p","prompt_version":"1"}])")}});
  RecordingEvalObserver observer;
  EXPECT_FALSE(Fetch(observer));
  ASSERT_EQ(observer.lines().size(), 1u);
  // The rest of the line is the parser's own wording, so just the prefix and the missing field's
  // name are checked.
  EXPECT_TRUE(observer.lines()[0].starts_with("failed: eval catalog response was not valid JSON: "))
      << observer.lines()[0];
  EXPECT_NE(observer.lines()[0].find("needs_tools"), std::string::npos);
}

TEST_F(EvalCatalogClientTest, ReturnsACheckedCatalogUnreported) {
  server_.eval_routes().Script(
      "GET", std::string(test_server::kEvalCatalogPath),
      {{200, Catalog("[" + CatalogQuestion("q2", "safety") + "," + CatalogQuestion("q1") + "]")}});
  RecordingEvalObserver observer;
  Result<EvalCatalogDto> catalog = Fetch(observer);
  ASSERT_TRUE(catalog) << catalog.error().message;
  ASSERT_EQ(catalog->questions.size(), 2u);
  // The reply's order is kept: "q2" was sent first and is not sorted behind "q1".
  EXPECT_EQ(catalog->questions[0]->id, "q2");
  EXPECT_EQ(catalog->retrospective_prompt, "r");
  EXPECT_TRUE(observer.lines().empty());
  // One recorded request shows that a successful fetch asks the server once.
  EXPECT_EQ(server_.eval_routes().Requests("GET", test_server::kEvalCatalogPath).size(), 1u);
}

}  // namespace
}  // namespace drav
