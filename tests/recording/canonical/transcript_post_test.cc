/*
 * Posts transcript batches to a loopback hub and checks which requests arrive and how often lines
 * are projected. A batch first gets its route from SpooledTranscriptRoutes and is then sent once.
 * A null route means a raw post, while a route holds the assembler whose state grows with each
 * acknowledged batch. The routes object remembers the hub's capability answer and the routes it
 * gave out, so a test keeps one such object for its whole run.
 */
#include "recording/canonical/transcript_post.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/contracts/canonical_batch_records.h"
#include "core/http/curl_transport.h"
#include "core/json/json.h"
#include "tests/recording/canonical/scripted_projection.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recorder_doubles.h"
#include "tools/test_server/test_hub_server.h"
#include "transcripts/transcript_projection.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing::RunOn;
using testing_support::ScriptedProjection;
using testing_support::ScriptedSignals;

// Covers the lines first to first + count - 1, so Spooled(150, 100) holds 150 to 249. The line
// text is the same as WriteTranscript puts in the file, which makes a spooled batch a true slice
// of that file. The session id is in upper case with dashes so that its normalised form can be
// told apart.
TranscriptBatch Spooled(int32_t first, int32_t count, std::optional<std::string> path = std::nullopt,
                        std::optional<std::string> vendor = std::nullopt) {
  TranscriptBatch raw;
  raw.session_id = "5F0C6A1E-2B3D-4C5E-8F9A-0B1C2D3E4F50";
  raw.vendor = std::move(vendor);
  raw.transcript_path = std::move(path);
  raw.line_numbers.emplace();
  for (int32_t n = first; n < first + count; ++n) {
    raw.lines.push_back("{\"n\":" + std::to_string(n) + "}");
    raw.line_numbers->push_back(n);
  }
  return raw;
}

// The loopback test server's ingest endpoints, scripted per test.
class CanonicalServer {
 public:
  // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be used
  // in a constructor.
  CanonicalServer() { EXPECT_TRUE(server_.Start()); }

  std::string BaseUrl() const { return server_.base_url(); }
  std::vector<test_server::IngestRequest> requests() { return server_.transcript_ingest().Requests(); }
  std::vector<std::string> Targets() { return server_.transcript_ingest().Targets(); }
  // A test that never calls this still gets a canonical route, so it is only needed for a hub that
  // refuses, fails or speaks another format.
  void Capabilities(int status, std::string body = "") {
    server_.transcript_ingest().SetCapabilities(status, std::move(body));
  }
  void CanonicalStatus(int status) { server_.transcript_ingest().SetCanonicalStatus(status); }

 private:
  test_server::TestHubServer server_;
};

class TranscriptPostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is shared beyond this fixture and gets plain pointers to fixture members, so
    // TearDown has to clear both entries before those members are destroyed.
    ASSERT_TRUE(TranscriptProjection::Register("claude", &projector_));
    ASSERT_TRUE(TranscriptSignals::Register("claude", &signals_));
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    root_ = std::filesystem::temp_directory_path() /
            ("drav-canonical-post-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "projects");
  }
  void TearDown() override {
    TranscriptProjection::Register("claude", nullptr);
    TranscriptSignals::Register("claude", nullptr);
    std::filesystem::remove_all(root_);
  }

  // Numbers start at 0, so line n of the file is the text Spooled gives for n. The stream closes
  // on return, so the file is complete when the caller gets the path.
  std::string WriteTranscript(int lines) {
    const auto path = root_ / "projects" / "s.jsonl";
    std::ofstream out(path);
    for (int n = 0; n < lines; ++n) out << "{\"n\":" << n << "}\n";
    return path.string();
  }

  Result<std::shared_ptr<CanonicalRoute>> Route(SpooledTranscriptRoutes& routes, const TranscriptBatch& raw) {
    return RunOn(io_, routes.ForAsync(raw, {}));
  }
  // Makes a single attempt. When raw_json is given, a raw post sends that text as it is; without
  // it, the body is the batch written as JSON.
  Result<HttpResponse> Send(CanonicalServer& server, const TranscriptBatch& raw, CanonicalRoute* route,
                            std::optional<std::string> raw_json = std::nullopt) {
    return RunOn(io_, TranscriptPost::SendOnceAsync(client_, server.BaseUrl(), raw, std::move(raw_json), route, clock_,
                                                    10s, {}));
  }
  // Takes roots_ as an argument here, so tests that replay from a file set roots_ before they call
  // this.
  SpooledTranscriptRoutes Routes(CanonicalServer& server) {
    return SpooledTranscriptRoutes(client_, server.BaseUrl(), 10s, clock_, undecided_, roots_);
  }

  ScriptedProjection projector_;
  ScriptedSignals signals_;
  std::filesystem::path root_;
  TranscriptRoots roots_{{}};
  testing_support::UndecidedCapture undecided_;
  // Declared before client_, whose transport is built on it, so it is also destroyed after the
  // client.
  boost::asio::io_context io_;
  HttpClient client_{"test", std::make_shared<CurlTransport>(io_, TransportOptions{})};
  testing_support::ManualClock clock_;
};

TEST(CanonicalVendorsTest, AnAbsentVendorAndExactlyClaudeAndOpencode) {
  EXPECT_TRUE(CanonicalVendors::Contains(std::nullopt));
  EXPECT_TRUE(CanonicalVendors::Contains("claude"));
  EXPECT_TRUE(CanonicalVendors::Contains("opencode"));
  // The match is exact: another case, an empty name and a trailing space are all turned down. An
  // empty vendor is not the same as an absent one.
  for (std::string_view other : {"Claude", "", "codex", "claude "}) EXPECT_FALSE(CanonicalVendors::Contains(other));
}

TEST_F(TranscriptPostTest, ACapabilityOf404PostsRawAndIsNeverAskedAgain) {
  CanonicalServer server;
  server.Capabilities(404);
  auto routes = Routes(server);
  const TranscriptBatch first = Spooled(0, 3);
  auto route = Route(routes, first);
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, nullptr);
  ASSERT_TRUE(Send(server, first, route->get(), "{\"spooled\":1}"));
  auto other = Spooled(0, 2);
  other.session_id = "other";
  // A second session needs a new lookup, yet the target list below has only one capability
  // request: the 404 was kept for the hub and not just for the first session.
  EXPECT_EQ(*Route(routes, other), nullptr);
  EXPECT_EQ(server.Targets(), (std::vector<std::string>{"GET /api/ingest/capabilities", "POST /hooks/transcript"}));
  EXPECT_EQ(server.requests()[1].body, "{\"spooled\":1}");
  EXPECT_EQ(server.requests()[1].content_type, "application/json; charset=utf-8");
}

TEST_F(TranscriptPostTest, ACapabilityOf500IsAskedAgainOnTheNextRoute) {
  CanonicalServer server;
  server.Capabilities(500);
  auto routes = Routes(server);
  // The failed request still gives an answer for this batch, which goes raw. It just is not
  // remembered.
  EXPECT_EQ(*Route(routes, Spooled(0, 1)), nullptr);
  server.Capabilities(200, R"({"canonical_format":2})");
  auto other = Spooled(0, 1);
  // A new agent id keeps the lookup from being served by an earlier route, so a kept capability
  // answer is the only thing that can save a request.
  other.agent_id = "sub";
  EXPECT_EQ(*Route(routes, other), nullptr);
  auto third = Spooled(0, 1);
  third.agent_id = "sub-2";
  EXPECT_EQ(*Route(routes, third), nullptr);
  EXPECT_EQ(server.Targets(),
            (std::vector<std::string>{"GET /api/ingest/capabilities", "GET /api/ingest/capabilities"}))
      << "a 500 is not kept; format 2 is a kept no";
}

TEST_F(TranscriptPostTest, ACanonicalPostCarriesFormatOneAndTheCanonicalSessionIdAndAcknowledges) {
  CanonicalServer server;
  auto routes = Routes(server);
  const TranscriptBatch raw = Spooled(0, 2);
  auto route = Route(routes, raw);
  // Two checks in one: the lookup succeeded, and the route it holds is not null, so the batch goes
  // out in canonical form.
  ASSERT_TRUE(route && *route);
  auto response = Send(server, raw, route->get());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/hooks/transcript/canonical");
  auto batch = json::Read<CanonicalTranscriptBatch>(requests[1].body);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->format, 1);
  // The batch was spooled with this id in upper case and with dashes. The canonical form is lower
  // case without them.
  EXPECT_EQ(batch->session_id, "5f0c6a1e2b3d4c5e8f9a0b1c2d3e4f50");
  EXPECT_EQ(batch->vendor, "claude");
  EXPECT_EQ(batch->events.size(), 2u);
  EXPECT_TRUE((*route)->assembler().IsPersisted(testing_support::Id(1)));
}

TEST_F(TranscriptPostTest, ARefusedCanonicalPostIsFollowedAtOnceByTheRawPostAndTheRouteStaysRaw) {
  CanonicalServer server;
  server.CanonicalStatus(400);
  auto routes = Routes(server);
  const TranscriptBatch raw = Spooled(0, 2);
  auto route = Route(routes, raw);
  ASSERT_TRUE(route && *route);
  auto response = Send(server, raw, route->get());
  ASSERT_TRUE(response);
  // This is the status of the raw post that followed within the same send. The caller does not see
  // the 400.
  EXPECT_EQ(response->status, 200);
  EXPECT_FALSE((*route)->canonical());
  const TranscriptBatch next = Spooled(2, 2);
  auto same = Route(routes, next);
  // The lookup returns the same route object although it has fallen back, so the session does not
  // try the canonical form again.
  EXPECT_EQ(same->get(), route->get());
  const int calls = projector_.calls;
  ASSERT_TRUE(Send(server, next, same->get()));
  EXPECT_EQ(projector_.calls, calls) << "a fallen-back route encodes nothing";
  EXPECT_EQ(server.Targets(), (std::vector<std::string>{"GET /api/ingest/capabilities",
                                                        "POST /hooks/transcript/canonical", "POST /hooks/transcript",
                                                        "POST /hooks/transcript"}));
  EXPECT_EQ(server.requests()[2].body, json::Write(raw).value());
}

TEST_F(TranscriptPostTest, ARetryableRefusalKeepsTheRouteAndResendsTheSameBytesWithoutProjecting) {
  CanonicalServer server;
  server.CanonicalStatus(503);
  auto routes = Routes(server);
  const TranscriptBatch raw = Spooled(0, 3);
  auto route = Route(routes, raw);
  ASSERT_TRUE(route && *route);
  auto first = Send(server, raw, route->get());
  ASSERT_TRUE(first);
  // The 503 goes back to the caller and no raw post follows, since the hub may still take the
  // canonical form later.
  EXPECT_EQ(first->status, 503);
  EXPECT_TRUE((*route)->canonical());
  const int calls = projector_.calls;
  server.CanonicalStatus(200);
  ASSERT_TRUE(Send(server, raw, route->get()));
  // An unchanged call count shows that the encoded batch was kept for the resend. Projecting the
  // lines again would run them through a context that had already seen them.
  EXPECT_EQ(projector_.calls, calls);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/hooks/transcript/canonical");
  EXPECT_EQ(requests[2].path, "/hooks/transcript/canonical");
  EXPECT_EQ(requests[1].body, requests[2].body);
}

TEST_F(TranscriptPostTest, ConsecutiveBatchesShareARouteAndAnOverlapReplaysTheTranscriptFile) {
  CanonicalServer server;
  const std::string path = WriteTranscript(300);
  roots_ = TranscriptRoots({(root_ / "projects").string()});
  auto routes = Routes(server);
  auto first = Route(routes, Spooled(0, 100, path));
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(Send(server, Spooled(0, 100, path), first->get()));
  auto second = Route(routes, Spooled(100, 100, path));
  EXPECT_EQ(second->get(), first->get());
  ASSERT_TRUE(Send(server, Spooled(100, 100, path), second->get()));
  // 100 lines for each of the two batches. The second starts at 100, right where the first ended,
  // so nothing had to be replayed.
  EXPECT_EQ(projector_.calls, 200);

  auto third = Route(routes, Spooled(150, 100, path));
  ASSERT_TRUE(third && *third);
  EXPECT_NE(third->get(), first->get());
  EXPECT_EQ(projector_.calls, 350) << "lines 0-149 are replayed from the file";
  EXPECT_TRUE((*third)->assembler().IsPersisted(testing_support::Id(149)));
  EXPECT_FALSE((*third)->assembler().IsPersisted(testing_support::Id(150)));
}

TEST_F(TranscriptPostTest, ABatchThatCannotBeReplayedGoesRaw) {
  CanonicalServer server;
  const std::string path = WriteTranscript(10);
  const auto outside = root_ / "elsewhere.jsonl";
  // The copy has the same ten lines as the good file, so only its place outside the roots can be
  // the reason it is turned down.
  std::filesystem::copy_file(path, outside);
  const auto link = root_ / "projects" / "link.jsonl";
  // The link's own path is inside the root and only its target is not, so a check of the path text
  // alone would let it through.
  std::filesystem::create_symlink(outside, link);
  roots_ = TranscriptRoots({(root_ / "projects").string()});
  auto routes = Routes(server);
  struct Case {
    std::string name;
    TranscriptBatch raw;
  };
  const std::vector<Case> cases = {
      {"no path", Spooled(5, 1)},
      {"a short file", Spooled(20, 1, path)},
      {"a missing file", Spooled(5, 1, (root_ / "projects" / "gone.jsonl").string())},
      {"a file outside the roots", Spooled(5, 1, outside.string())},
      {"a link out of the roots", Spooled(5, 1, link.string())},
      {"another vendor", Spooled(0, 1, path, "codex")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    TranscriptBatch raw = cases[i].raw;
    // A session of its own for each case keeps one lookup from being answered by the route of
    // another.
    raw.session_id = "s" + std::to_string(i);
    auto route = Route(routes, raw);
    ASSERT_TRUE(route) << cases[i].name;
    EXPECT_EQ(*route, nullptr) << cases[i].name;
  }
  auto fine = Spooled(5, 1, path);
  fine.session_id = "fine";
  EXPECT_NE(*Route(routes, fine), nullptr);
}

TEST_F(TranscriptPostTest, AnEncodeOfAFallenBackRouteFailsAndAcknowledgingItChangesNothing) {
  // The id comes with spaces, braces, dashes and upper case. The projector's context must get the
  // bare 32 lower-case digits, the same form the batches carry.
  CanonicalRoute route(projector_, signals_, " {5F0C6A1E-2B3D-4C5E-8F9A-0B1C2D3E4F50} ", "sub-1", "claude", undecided_,
                       json::Escaping::kConservative);
  EXPECT_EQ(projector_.context_session, "5f0c6a1e2b3d4c5e8f9a0b1c2d3e4f50");
  EXPECT_EQ(projector_.context_agent, "sub-1");
  const TranscriptBatch raw = Spooled(0, 1);
  ASSERT_TRUE(route.Encode(raw, nullptr, testing_support::Time()));
  // The batch is encoded but not yet acknowledged when the route falls back. An acknowledgement
  // arriving after that must not mark its event, Id(0), as persisted.
  route.FallBack();
  route.Acknowledged();
  EXPECT_FALSE(route.assembler().IsPersisted(testing_support::Id(0)));
  // The very batch that was encoded a moment ago is refused now, so it is the route's state and
  // not the batch that decides.
  auto again = route.Encode(raw, nullptr, testing_support::Time());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "The route has fallen back to raw lines");
}

}  // namespace
}  // namespace drav
