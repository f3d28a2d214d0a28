// The steering socket: the strict request reader and the answers' exact
// bytes, the endpoint on a real Unix socket (routing, the connection cap,
// the read deadline, rebinding, the peer check), the five routes over the
// real attachment registry, and the switch's set answers.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/fs/unique_fd.h"
#include "daemon/steering/claude/mod_agent_ids.h"
#include "daemon/steering/steering_endpoint.h"
#include "daemon/steering/steering_http.h"
#include "daemon/steering/steering_routes.h"
#include "daemon/steering/steering_switch.h"
#include "tests/support/attached_report_hub_double.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/manual_loop.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace steering_socket_test {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

// The one session id these tests use. The route tests put it in request bodies and derive the
// agent id from it with ModAgentIds::AgentIdOfSession, so expected answers are computed, not typed
// in.
constexpr std::string_view kSession = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// ---------------------------------------------------------------- the head

TEST(SteeringHttpTest, HeadRulesAndTheirAnswers) {
  struct Case {
    std::string head;
    int status;  // 0: accepted
    std::string code;
  };
  // A head is handed to ParseHead without its closing blank line, so this ends right after a
  // header value and each case can append "\r\n" and one more header.
  const std::string ok = "POST /next HTTP/1.1\r\nHost: x";
  // Some pairs fix a boundary or an order. 65536 is the largest accepted length and 65537 already
  // gets 413; an overlong run of digits is also too large, not malformed. Transfer-Encoding gets
  // 501 whether it stands before or after a valid Content-Length, but a malformed Content-Length
  // ahead of it wins with 400. Repeating Content-Length is refused even when both values agree.
  // The NUL is built with std::string(1, '\0') because a plain literal would end there.
  const std::vector<Case> cases = {
      {ok, 0, ""},
      {"POST /next?x=1 HTTP/1.0", 0, ""},
      {"POST /next HTTP/2.0", 400, "malformed_request"},
      {"POST /next http/1.1", 400, "malformed_request"},
      {"POST  /next HTTP/1.1", 400, "malformed_request"},
      {"POST /next HTTP/1.1 x", 400, "malformed_request"},
      {"PO(ST /next HTTP/1.1", 400, "malformed_request"},
      {"POST next HTTP/1.1", 400, "malformed_request"},
      {"POST /n\x80xt HTTP/1.1", 400, "malformed_request"},
      {ok + "\r\nNoColon", 400, "malformed_request"},
      {ok + "\r\n: empty-name", 400, "malformed_request"},
      {ok + "\r\nBad Name: x", 400, "malformed_request"},
      {ok + "\r\nX: a" + std::string(1, '\0') + "b", 400, "malformed_request"},
      {ok + "\r\nX: a\nb", 400, "malformed_request"},
      {ok + "\r\nX: \ttab and \xe9 are fine\t", 0, ""},
      {ok + "\r\nTransfer-Encoding: chunked\r\nContent-Length: 5", 501, "transfer_encoding_unsupported"},
      {ok + "\r\nContent-Length: 5\r\ntransfer-encoding: identity", 501, "transfer_encoding_unsupported"},
      {ok + "\r\nContent-Length: 65536", 0, ""},
      {ok + "\r\nContent-Length: 65537", 413, "body_too_large"},
      {ok + "\r\nContent-Length: 99999999999", 413, "body_too_large"},
      {ok + "\r\nContent-Length: +5", 400, "malformed_request"},
      {ok + "\r\nContent-Length: 1 2", 400, "malformed_request"},
      {ok + "\r\nContent-Length:", 400, "malformed_request"},
      {ok + "\r\nContent-Length: 1\r\nContent-Length: 1", 400, "malformed_request"},
      // The first breach decides.
      {ok + "\r\nContent-Length: +1\r\nTransfer-Encoding: chunked", 400, "malformed_request"},
  };
  for (const Case& c : cases) {
    Result<SteeringHttpHead> head = SteeringHttpReader::ParseHead(c.head);
    if (c.status == 0) {
      EXPECT_TRUE(head) << c.head;
    } else {
      // The assertion stops the test here if a bad head was accepted, since error() below is
      // meaningful only on a failed result.
      ASSERT_FALSE(head) << c.head;
      EXPECT_EQ(head.error().http_status, c.status) << c.head;
      EXPECT_EQ(head.error().code, c.code) << c.head;
    }
  }
  // The query is cut from the path, and the header name matches in lower case, so routes can
  // compare the path exactly.
  Result<SteeringHttpHead> parsed = SteeringHttpReader::ParseHead("POST /next?x=1 HTTP/1.1\r\ncontent-length: 12");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (SteeringHttpHead{.method = "POST", .path = "/next", .content_length = 12}));
}

TEST(SteeringHttpTest, AnswersAreEncodedExactly) {
  // A 204 must not carry a body, so Encode drops the one given here together with the Content-Type
  // and Content-Length headers.
  EXPECT_EQ((SteeringHttpResponse{.status = 204, .body = "ignored"}).Encode(),
            "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  // The length counts the JSON bytes: 10 for {"error":" plus 18 for the code plus 2 for the
  // closing quote and brace makes 30. Only the 405 among these answers has an Allow header.
  EXPECT_EQ(SteeringHttpResponse::Error(405, "method_not_allowed").Encode(),
            "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Type: application/json\r\n"
            "Content-Length: 30\r\nConnection: close\r\n\r\n{\"error\":\"method_not_allowed\"}");
  EXPECT_EQ(SteeringEndpoint::BusyAnswer(),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
            "Connection: close\r\n\r\n{\"error\":\"busy\"}");
  // A status without a reason phrase of its own still gets a non-empty one, so the status line
  // keeps its three parts.
  EXPECT_EQ(SteeringHttpResponse::Reason(418), "Status");
}

// ------------------------------------------------------------ the endpoint

// Routes that answer with what the test sets, and count what they saw.
class ScriptedRoutes final : public ISteeringRouteTable {
 public:
  // Counts answers that were reported as written. It holds a reference into ScriptedRoutes, so the
  // routes must outlive every answer that carries a notice.
  class Notice final : public ISteeringAnswerWritten {
   public:
    explicit Notice(int& count) : count_(count) {}
    void Written() override { ++count_; }

   private:
    int& count_;
  };

  // The match is exact, which works because the query is already gone from the path; /nope is the
  // path that shows the 404.
  bool Has(std::string_view path) const override { return path == "/next" || path == "/fail" || path == "/wait"; }
  asio::awaitable<Result<SteeringHttpResponse>> HandleAsync(SteeringHttpRequest request, CancelToken cancel) override {
    // Recorded before any branch, so seen also holds requests whose route then fails or is
    // cancelled, while written counts only the plain 200 answers.
    seen.push_back(request);
    if (request.path == "/fail") co_return Error::Make(ErrorReason::kInvalidOperation, "the route broke");
    if (request.path == "/wait") {
      // The counter is raised only while the coroutine is suspended in the wait, so a test can
      // tell a running route from one that has ended. If the wait ran its full hour the client
      // would see a 500, so an empty reply shows that the route was cut off.
      ++waiting;
      (void)co_await clock->Wait(std::chrono::hours(1), cancel);
      --waiting;
      co_return SteeringHttpResponse::Error(500, "late");
    }
    SteeringHttpResponse answer{.status = 200, .body = "{\"n\":" + std::to_string(request.body.size()) + "}"};
    answer.written = std::make_shared<Notice>(written);
    co_return answer;
  }

  // Set in the fixture's SetUp; /wait dereferences it, so it has to be in place before a request
  // is served.
  const Clock* clock = nullptr;
  std::vector<SteeringHttpRequest> seen;
  int written = 0;
  int waiting = 0;
};

class SteeringEndpointTest : public testing_support::ScratchDirTest {
 public:
  void SetUp() override {
    ScratchDirTest::SetUp();
    routes_.clock = &clock_;
    // The endpoint is told to expect this process's own user as its peer. It is not bound yet:
    // each test calls TryBind itself, after preparing the directory if it needs to.
    endpoint_ = Make(::geteuid());
  }
  void TearDown() override {
    // Unbinding is driven to its end before the endpoints are destroyed, so no coroutine is left
    // running on a dead object. This also covers endpoints a test never bound, so UnbindAsync has
    // to accept that state.
    for (auto& endpoint : made_) loop_.Drive(endpoint->UnbindAsync());
    made_.clear();
    ScratchDirTest::TearDown();
  }

  std::string SocketPath() const { return (root_ / "state" / "steering.sock").string(); }
  // Every endpoint made here has the same socket path, so a test that makes a second one binds
  // just one of them. The returned pointer is owned by made_ and stays valid until TearDown, even
  // if the vector grows.
  SteeringEndpoint* Make(uid_t uid) {
    made_.push_back(std::make_unique<SteeringEndpoint>(io_.get_executor(), SocketPath(), routes_, clock_,
                                                       Logger("Steering"), uid));
    return made_.back().get();
  }

  // A blocking connect works although the server runs on this same thread: the kernel completes it
  // from the listen queue, before the loop has accepted anything.
  UniqueFd Connect() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = SocketPath();
    // The extra byte copies the terminating NUL.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  }
  // Everything the endpoint writes until it closes, driving the loop (and
  // the manual clock) meanwhile.
  std::string ReadAll(UniqueFd fd) {
    // Release gives the descriptor up to the asio socket, so it has one owner and is closed once.
    stream_protocol::socket socket(io_, stream_protocol(), fd.Release());
    // The socket is passed as a parameter and not captured, because captures live in the lambda
    // object while parameters live in the coroutine frame. The referenced local outlives the Drive
    // call.
    return loop_.Drive([](stream_protocol::socket& socket) -> asio::awaitable<std::string> {
      std::string out;
      boost::system::error_code ec;
      // async_read without a completion condition goes on until the stream ends, and
      // redirect_error turns that end into a code instead of an exception. An empty result
      // therefore means the connection was closed with no answer.
      co_await asio::async_read(socket, asio::dynamic_buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      co_return out;
    }(socket));
  }
  std::string Exchange(std::string_view request) {
    UniqueFd fd = Connect();
    // The whole request is sent before the loop runs, so nobody is reading yet and it has to fit
    // in the kernel's socket buffer, as the largest one here, just over 8 KiB, does. MSG_NOSIGNAL
    // makes a closed peer a failed send instead of a SIGPIPE.
    EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    return ReadAll(std::move(fd));
  }
  // An empty answer yields an empty string: find returns npos and substr takes all there is.
  static std::string Status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

  // The declaration order matters: loop_ is built from io_ and clock_, and made_ comes after the
  // clock and routes its endpoints use, so it is destroyed before them.
  asio::io_context io_;
  testing_support::ManualClock clock_;
  testing_support::ManualLoop loop_{io_, clock_};
  ScriptedRoutes routes_;
  std::vector<std::unique_ptr<SteeringEndpoint>> made_;
  SteeringEndpoint* endpoint_ = nullptr;
};

TEST_F(SteeringEndpointTest, RequestsAreRoutedAndRefusedOnTheWire) {
  ASSERT_TRUE(endpoint_->TryBind());
  struct stat st {};
  ASSERT_EQ(::stat(SocketPath().c_str(), &st), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type. The socket must
  // be open to its owner alone, and so must its directory below.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((root_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  struct Case {
    std::string request;
    std::string status_line;
  };
  // The first case shows that bytes beyond Content-Length are ignored: of "abcEXTRA" only "abc"
  // becomes the body. The path is checked before the method, so GET /nope is 404 and not 405, and
  // methods are case-sensitive. For the head limit, the request line with its line end is 21
  // bytes, "X: " is 3 and the terminator 4, together 28, so 8192 - 28 filler bytes make a head of
  // exactly 8192.
  const std::vector<Case> cases = {
      {"POST /next?x=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcEXTRA", "HTTP/1.1 200 OK"},
      {"GET /next HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"post /next HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /nope HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /next HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"POST /next HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", "HTTP/1.1 413 Content Too Large"},
      {"POST /next HTTP/1.1\r\nContent-Length: +5\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /fail HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Internal Server Error"},
      // A head of exactly 8192 bytes with its terminator is read; one more
      // byte is too large.
      {"POST /next HTTP/1.1\r\nX: " + std::string(8192 - 28, 'a') + "\r\n\r\n", "HTTP/1.1 200 OK"},
      {"POST /next HTTP/1.1\r\nX: " + std::string(8192 - 27, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) EXPECT_EQ(Status(Exchange(c.request)), c.status_line) << c.request.substr(0, 60);
  EXPECT_EQ(Exchange("GET /next HTTP/1.1\r\n\r\n").find("Allow: POST\r\n") != std::string::npos, true);
  // Three requests reached a route: the first case, /fail and the 8192-byte head. The others were
  // answered by the endpoint itself. Two of the three returned an answer with a notice, hence the
  // count of 2 below.
  ASSERT_EQ(routes_.seen.size(), 3u);
  EXPECT_EQ(routes_.seen[0], (SteeringHttpRequest{.method = "POST", .path = "/next", .body = "abc"}));
  EXPECT_EQ(routes_.written, 2);
}

TEST_F(SteeringEndpointTest, ASplitTerminatorIsFoundAndAShortBodyGetsNoAnswer) {
  ASSERT_TRUE(endpoint_->TryBind());
  UniqueFd split = Connect();
  const std::string first = "POST /next HTTP/1.1\r\nContent-Length: 2\r\n";
  ASSERT_EQ(::send(split.get(), first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  // Settling lets the endpoint read the first part, which ends in "\r\n". The terminator is then
  // completed by the next send, so a reader that searched only the newest bytes would miss it.
  loop_.Settle();
  ASSERT_EQ(::send(split.get(), "\r\nhi", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(Status(ReadAll(std::move(split))), "HTTP/1.1 200 OK");

  UniqueFd short_body = Connect();
  // Three of ten promised body bytes are sent. Shutting down only the write side tells the
  // endpoint that no more will come, yet leaves this side able to see whether an answer arrives.
  const std::string request = "POST /next HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc";
  ASSERT_EQ(::send(short_body.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ::shutdown(short_body.get(), SHUT_WR);
  EXPECT_EQ(ReadAll(std::move(short_body)), "");
  // Only the split request was routed; the incomplete body never got that far.
  EXPECT_EQ(routes_.seen.size(), 1u);
}

TEST_F(SteeringEndpointTest, TheSeventeenthConnectionIsBusyAndASilentOneIsDroppedAfterTenSeconds) {
  testing_support::CapturedLog log;
  ASSERT_TRUE(endpoint_->TryBind());
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(Connect());
  loop_.Settle();
  // This client sends nothing, so the busy answer comes from the connection count alone, without
  // waiting for a request.
  EXPECT_EQ(ReadAll(Connect()), SteeringEndpoint::BusyAnswer());
  EXPECT_TRUE(log.Contains("Steering connection dropped: 16 already open"));

  // The silent ones are closed without an answer at the read deadline, and
  // their slots serve again.
  EXPECT_EQ(ReadAll(std::move(silent.front())), "");
  // The moved-from entry goes, but the other fifteen client ends stay open, so whatever slots they
  // free are freed by the endpoint's deadline and not by clients hanging up.
  silent.erase(silent.begin());
  loop_.Settle();
  EXPECT_EQ(Status(Exchange("POST /next HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(SteeringEndpointTest, AVanishedSocketFileIsBoundAgainAndUnbindWaitsForRoutes) {
  testing_support::CapturedLog log;
  ASSERT_TRUE(endpoint_->TryBind());
  // A route still waiting on the first binding.
  UniqueFd waiting = Connect();
  const std::string request = "POST /wait HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(waiting.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  loop_.Settle();
  // Makes sure the route is really suspended before the file is removed; otherwise the
  // cancellation checks below would prove nothing.
  ASSERT_EQ(routes_.waiting, 1);

  // Removing the file takes away only the name. The listening socket and the open connection live
  // on, so the endpoint has to notice the missing path when TryBind is called again.
  std::filesystem::remove(SocketPath());
  ASSERT_TRUE(endpoint_->TryBind());
  EXPECT_TRUE(log.Contains("Steering socket file " + SocketPath() + " is gone; binding it again"));
  EXPECT_TRUE(std::filesystem::exists(SocketPath()));
  EXPECT_EQ(Status(Exchange("POST /next HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");

  // The retired binding cancelled its route: no answer, and unbinding
  // returns only once it ended. The file of the live binding goes with it.
  EXPECT_EQ(ReadAll(std::move(waiting)), "");
  loop_.Drive(endpoint_->UnbindAsync());
  EXPECT_EQ(routes_.waiting, 0);
  EXPECT_FALSE(endpoint_->IsBound());
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  EXPECT_TRUE(log.Contains("Steering socket at " + SocketPath() + " closed"));
}

TEST_F(SteeringEndpointTest, AnotherUsersConnectionIsClosedWithoutAnAnswer) {
  // The connecting process keeps its own user id, so expecting the next higher one makes it a
  // stranger. Only this endpoint is bound, as the fixture's own shares the path.
  SteeringEndpoint* foreign = Make(::geteuid() + 1);
  ASSERT_TRUE(foreign->TryBind());
  EXPECT_EQ(Exchange("POST /next HTTP/1.1\r\n\r\n"), "");
  EXPECT_TRUE(routes_.seen.empty());
}

TEST_F(SteeringEndpointTest, ADirectoryOthersMayWriteIsNoPlaceForTheSocket) {
  std::filesystem::create_directories(root_ / "state");
  // World-writable with the sticky bit, the way /tmp is usually set up: the sticky bit does not
  // make the directory acceptable. chmod is used because, unlike the mode at creation, it is not
  // filtered by the umask.
  ASSERT_EQ(::chmod((root_ / "state").c_str(), 01777), 0);
  Result<void> bound = endpoint_->TryBind();
  ASSERT_FALSE(bound);
  EXPECT_FALSE(endpoint_->IsBound());
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
}

// -------------------------------------------------------------- the routes

class SteeringRoutesTest : public testing_support::ScratchDirTest {
 public:
  // Answers no for every session, so no attach in these tests meets a session that is already
  // hosted.
  struct NoHostedSessions final : IHostedSessionCheck {
    bool Hosts(const std::string&, int) const override { return false; }
  };

  void SetUp() override {
    ScratchDirTest::SetUp();
    // The store is an optional because its path is built from root_, which is used only after the
    // base SetUp has run.
    consent_.emplace((root_ / "state").string(), Logger("Consent"), SystemAtomicWriteCalls(), clock_);
    ASSERT_TRUE(consent_->TrySetSteering(true));
    hub_ = MakeShared<testing_support::ScriptedAttachedAgentHub>(clock_);
    attachments_ = std::make_shared<ModAttachments>(
        io_.get_executor(), hub_, MakeShared<NoHostedSessions>(),
        ModAttachmentStore((root_ / "state" / "steering-attachments.json").string(), clock_, Logger("Steering")),
        *consent_, clock_, std::make_shared<DaemonStatusNotifier>(), Logger("Steering"));
    routes_ = std::make_unique<SteeringRoutes>(*attachments_);
  }
  void TearDown() override {
    // The attachments are stopped while the loop and the scratch directory, where their store file
    // lives, still exist.
    loop_.Drive(attachments_->StopAsync());
    ScratchDirTest::TearDown();
  }

  // Calls the route table directly, with no socket, so the endpoint's path and method checks play
  // no part. A failed result is reported as a test failure and replaced by a default response, so
  // the caller never dereferences it.
  SteeringHttpResponse Post(std::string path, std::string body) {
    Result<SteeringHttpResponse> answer = loop_.Drive(routes_->HandleAsync(
        SteeringHttpRequest{.method = "POST", .path = std::move(path), .body = std::move(body)}, CancelToken()));
    EXPECT_TRUE(answer);
    return answer ? *answer : SteeringHttpResponse{};
  }

  asio::io_context io_;
  // A fixed start of 480000 hours, which is 20000 days after the epoch, keeps the tests
  // independent of the real time.
  testing_support::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::hours(480000))};
  testing_support::ManualLoop loop_{io_, clock_};
  std::optional<LaunchConsentStore> consent_;
  Shared<testing_support::ScriptedAttachedAgentHub> hub_ =
      MakeShared<testing_support::ScriptedAttachedAgentHub>(clock_);
  std::shared_ptr<ModAttachments> attachments_;
  std::unique_ptr<SteeringRoutes> routes_;
};

TEST_F(SteeringRoutesTest, BodiesThatBreakARuleAreInvalidRequests) {
  const std::string agent = *ModAgentIds::AgentIdOfSession(kSession);
  const std::string dispatch = "d1000000-0000-0000-0000-000000000001";
  // A well-formed GUID that is nevertheless refused as a dispatch id below.
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  // Exactly the longest accepted key: the attach case below adds one more k to reach 257 and is
  // refused, while the next test attaches with all 256.
  const std::string key256(256, 'k');
  struct Case {
    std::string path;
    std::string body;
  };
  const std::vector<Case> invalid = {
      {"/attach", ""},
      {"/attach", "null"},
      {"/attach", "[]"},
      {"/attach", "{}"},
      {"/attach", R"({"sessionId":"not-a-guid","processKey":"1:tty"})"},
      {"/attach", R"({"sessionId":")" + std::string(kSession) + R"(","processKey":")" + key256 + R"(k"})"},
      {"/attach", R"({"sessionId":")" + std::string(kSession) + R"(","processKey":""})"},
      {"/attach", R"({"sessionId":")" + std::string(kSession) + R"(","processKey":"a\tb"})"},
      {"/attach", R"({"sessionId":")" + std::string(kSession) + R"(","processKey":"\u00e9"})"},
      {"/attach", R"({"sessionId":")" + std::string(kSession) + R"(","processKey":1})"},
      {"/attach", R"({"sessionId":")" + std::string(kSession) + R"(","processKey":"k","replacesAgentId":"MOD-0123456789abcdef"})"},
      {"/attach", R"({"sessionId":")" + std::string(kSession) + R"(","processKey":"k","replacesAgentId":"mod-0123456789ABCDEF"})"},
      {"/next", R"({"agentId":")" + agent + R"("})"},
      {"/next", R"({"AgentId":")" + agent + R"(","processKey":"k"})"},
      {"/next", R"({"agentId":")" + agent + R"(","processKey":"k","outstanding":""})"},
      {"/next", R"({"agentId":")" + agent + R"(","processKey":"k","idle":"yes"})"},
      {"/link", R"({"agentId":")" + agent + R"(","dispatchId":")" + zero + R"(","sessionId":")" +
                    std::string(kSession) + R"(","rowUuid":")" + dispatch + R"("})"},
      {"/link", R"({"agentId":")" + agent + R"(","dispatchId":")" + dispatch + R"(","sessionId":")" +
                    std::string(kSession) + R"("})"},
      {"/undelivered", R"({"agentId":")" + agent + R"(","dispatchId":")" + dispatch +
                           R"(","outcome":"Rejected","reason":"r"})"},
      {"/undelivered", R"({"agentId":")" + agent + R"(","dispatchId":")" + dispatch +
                           R"(","outcome":"rejected","reason":"a b"})"},
      {"/undelivered", R"({"agentId":")" + agent + R"(","dispatchId":")" + dispatch +
                           R"(","outcome":"rejected","reason":")" + std::string(101, 'r') + R"("})"},
      {"/detach", R"({"processKey":"k"})"},
  };
  for (const Case& c : invalid) {
    const SteeringHttpResponse answer = Post(c.path, c.body);
    EXPECT_EQ(answer.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(answer.body, R"({"error":"invalid_request"})") << c.path << " " << c.body;
  }
  // The bodies are checked before the hub is involved, so a refused request leaves no trace there.
  EXPECT_TRUE(hub_->methods.empty());
}

TEST_F(SteeringRoutesTest, AnAttachedSessionPollsDetachesAndIsGone) {
  hub_->ready = true;
  const std::string key256(256, 'k');
  const SteeringHttpResponse attached = Post(
      "/attach", R"({"sessionId":")" + std::string(kSession) + R"(","processKey":")" + key256 + R"("})");
  ASSERT_EQ(attached.status, 200);
  const std::string agent = *ModAgentIds::AgentIdOfSession(kSession);
  // The agent id follows from the session id alone, so the test can compute the same value that
  // the route returns.
  EXPECT_EQ(attached.body, R"({"agentId":")" + agent + R"(","pollIntervalMs":1000})");

  // Nothing held: 204 and no body.
  const SteeringHttpResponse idle =
      Post("/next", R"({"agentId":")" + agent + R"(","processKey":")" + key256 + R"(","idle":true})");
  EXPECT_EQ(idle.status, 204);
  EXPECT_EQ(idle.Encode(), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");

  // Detaching takes the agent id without a process key.
  EXPECT_EQ(Post("/detach", R"({"agentId":")" + agent + R"("})").body, "{}");
  // The same poll that got a 204 before now gets a 200 with a body: being detached is an ordinary
  // answer, not an HTTP error, and retry is false.
  const SteeringHttpResponse gone =
      Post("/next", R"({"agentId":")" + agent + R"(","processKey":")" + key256 + R"("})");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"gone":"detached","retry":false})");
}

TEST_F(SteeringRoutesTest, GuidNotations) {
  // Dashed, bare upper-case digits, braces and parentheses all name the same GUID and come back in
  // the one lower-case dashed form.
  for (std::string_view text : {"6f9619ff-8b86-d011-b42d-00c04fc964ff", "6F9619FF8B86D011B42D00C04FC964FF",
                                "{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "(6f9619ff-8b86-d011-b42d-00c04fc964ff)"}) {
    std::optional<json::Guid> guid = SteeringRoutes::ParseGuid(text);
    ASSERT_TRUE(guid) << text;
    EXPECT_EQ(guid->ToString(), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  }
  // Empty text, a last group one digit short, and 32 good digits behind a space: the parser does
  // not trim.
  for (std::string_view text : {"", "6f9619ff-8b86-d011-b42d-00c04fc964f", " 6f9619ff8b86d011b42d00c04fc964ff"}) {
    EXPECT_FALSE(SteeringRoutes::ParseGuid(text)) << text;
  }
}

// -------------------------------------------------------------- the switch

class SteeringSwitchTest : public SteeringRoutesTest {
 public:
  void SetUp() override {
    SteeringRoutesTest::SetUp();
    // The base fixture switched steering on; these tests begin from a saved "off", so a later "on"
    // must come from the switch.
    ASSERT_TRUE(consent_->TrySetSteering(false));
    endpoint_ = std::make_unique<SteeringEndpoint>(io_.get_executor(), SocketPath(), *routes_, clock_,
                                                   Logger("Steering"), ::geteuid());
  }
  void TearDown() override {
    // The switch stops first, because its periodic check could otherwise bind the socket again
    // after the unbind. It is destroyed before the base TearDown stops the attachments it refers
    // to. A test that never called Switch leaves the pointer null.
    if (switch_) loop_.Drive(switch_->StopAsync(CancelToken()));
    loop_.Drive(endpoint_->UnbindAsync());
    switch_.reset();
    SteeringRoutesTest::TearDown();
  }
  std::string SocketPath() const { return (root_ / "state" / "steering.sock").string(); }
  // Replaces any earlier switch, while the consent store, endpoint and attachments carry over with
  // their state.
  SteeringSwitch& Switch(bool offered = true) {
    switch_ = std::make_unique<SteeringSwitch>(io_.get_executor(), *consent_, *endpoint_, *attachments_, clock_,
                                               SteeringSwitch::Options{.offered = offered});
    return *switch_;
  }
  // Needs a prior call to Switch, as it dereferences switch_.
  SteeringSetAckDto Set(bool on) { return loop_.Drive(switch_->SetAsync(on, CancelToken())); }
  // consent.json made a directory: no write can replace it.
  void BlockConsentFile() {
    const auto file = root_ / "state" / "consent.json";
    // The regular file has to go first, since a directory cannot be created over it. The directory
    // stays empty, so a test can lift the block again with a plain remove.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
  }

  std::unique_ptr<SteeringEndpoint> endpoint_;
  std::unique_ptr<SteeringSwitch> switch_;
};

TEST_F(SteeringSwitchTest, SwitchingOnAndOffBindsSavesAndUnbinds) {
  Switch();
  // With the saved position off, starting does not bind.
  loop_.Drive(switch_->StartAsync(CancelToken()));
  EXPECT_FALSE(endpoint_->IsBound());

  EXPECT_EQ(Set(true), (SteeringSetAckDto{.ok = true, .steering = "on"}));
  EXPECT_TRUE(endpoint_->IsBound());
  EXPECT_TRUE(consent_->SteeringOn());
  // Again: nothing changes.
  EXPECT_EQ(Set(true), (SteeringSetAckDto{.ok = true, .steering = "on"}));

  // The periodic check binds a vanished socket file again.
  std::filesystem::remove(SocketPath());
  // Moves the manual clock one second past a full check period, so the check falls due without any
  // real waiting.
  loop_.Drive(clock_.Wait(SteeringSwitch::kCheckPeriod + std::chrono::seconds(1)));
  EXPECT_TRUE(std::filesystem::exists(SocketPath()));

  EXPECT_EQ(Set(false), (SteeringSetAckDto{.ok = true, .steering = "off"}));
  EXPECT_FALSE(endpoint_->IsBound());
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  EXPECT_FALSE(consent_->SteeringOn());
}

TEST_F(SteeringSwitchTest, FailedSetsLeaveThePositionAsItWas) {
  // The switch is never started here: SetAsync does its work without StartAsync.
  Switch();
  // A bind made by a request whose save failed is undone.
  BlockConsentFile();
  SteeringSetAckDto unwritable = Set(true);
  EXPECT_FALSE(unwritable.ok);
  EXPECT_EQ(unwritable.reason, "unwritable");
  // The answer reports the position still in force, not the one asked for.
  EXPECT_EQ(unwritable.steering, "off");
  EXPECT_TRUE(unwritable.detail);
  EXPECT_FALSE(endpoint_->IsBound());

  // A binding that was there before stays when switching off cannot save.
  std::filesystem::remove(root_ / "state" / "consent.json");
  // Removing the empty directory makes the consent file writable again, so this set binds and
  // saves and gives the next step a binding to keep.
  ASSERT_TRUE(Set(true).ok);
  BlockConsentFile();
  EXPECT_EQ(Set(false).reason, "unwritable");
  EXPECT_TRUE(endpoint_->IsBound());
}

TEST_F(SteeringSwitchTest, AnUnsafeDirectoryIsUnbindableAndAnUnofferedSwitchDoesNothing) {
  Switch();
  std::filesystem::create_directories(root_ / "state");
  // The directory can still be written by this process, so what fails is the bind, and the reason
  // is "unbindable" rather than "unwritable".
  ASSERT_EQ(::chmod((root_ / "state").c_str(), 01777), 0);
  SteeringSetAckDto unbindable = Set(true);
  EXPECT_EQ(unbindable.reason, "unbindable");
  EXPECT_EQ(unbindable.steering, "off");
  EXPECT_TRUE(unbindable.detail && !unbindable.detail->empty());
  // The mode is restored so that the refusal below is due to the switch not being offered and not
  // to the directory.
  ASSERT_EQ(::chmod((root_ / "state").c_str(), 0700), 0);

  Switch(/*offered=*/false);
  loop_.Drive(switch_->StartAsync(CancelToken()));
  EXPECT_EQ(Set(true), (SteeringSetAckDto{.ok = false, .reason = "not_offered", .steering = "off"}));
  EXPECT_FALSE(endpoint_->IsBound());
}

}  // namespace
}  // namespace steering_socket_test
}  // namespace drav
