/*
 * Runs a loopback HTTP and WebSocket server that speaks the SignalR JSON hub protocol, so that
 * tests can script its answers and inspect what a client sent. One thread runs the io_context:
 * Accept starts a Serve coroutine for each socket, a negotiate request issues a token, and the
 * upgrade that spends this token turns the socket into a hub connection with a reader (RunHub) and
 * a writer (WriteLoop). Test threads meet that thread in two ways: records and callbacks are
 * shared under a mutex, while work on connections is posted to the loop. Start must succeed before
 * clients can connect, and Stop joins the thread.
 */
#include "tools/test_server/test_hub_server.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/fs/secure_random.h"

namespace drav::test_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using signalr::HubMessage;
using signalr::MessageType;

// Wrapped in redirect_error where it is used, so a failed operation sets an error_code instead of
// throwing out of the coroutine.
constexpr auto kToken = asio::use_awaitable;
// Set anew before each request is read, so it also bounds how long a kept-alive connection may sit
// idle.
constexpr std::chrono::seconds kHttpReadTimeout{30};
// How long a held answer waits for the others of its number (HoldAnswer).
constexpr std::chrono::seconds kHeldAnswerPatience{2};

// Draws one random number per byte, keeps its low eight bits and writes them as two digits: 0xa7
// becomes "a7", and 16 bytes give 32 characters. The generator has no lock, so the call belongs on
// the server thread.
std::string RandomHex(std::mt19937_64& random, int bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    auto byte = static_cast<unsigned>(random() & 0xff);
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

// Walks the pairs between '&' signs and returns the first match: for "/hub?a=1&id=7f" and the name
// "id" it skips "a=1" and returns "7f". A missing name and an empty value both give an empty
// string.
std::string QueryValue(std::string_view target, std::string_view name) {
  size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The last pair has no '&' after it, so size + 1 would pass the end of the query, which
    // remove_prefix does not allow.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    // The size test must come before the index. Asking for '=' right after the name keeps "idx=1"
    // from matching "id".
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));  // our tokens need no decoding
    }
  }
  return {};
}

// Every header of `request`, its name in lower case.
std::map<std::string, std::string> HeadersOf(const http::request<http::string_body>& request) {
  std::map<std::string, std::string> headers;
  for (const auto& field : request) {
    std::string name(field.name_string());
    // tolower is undefined for negative values, hence the step through unsigned char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header that is repeated keeps the last of its values.
    headers[std::move(name)] = std::string(field.value());
  }
  return headers;
}

// The answer of the first scripted route that is `path`'s.
std::optional<ScriptedPostAnswer> ScriptedAnswer(std::initializer_list<TestScriptedPost*> routes,
                                                 const http::request<http::string_body>& request,
                                                 std::string_view path, std::string_view authorization) {
  // The routes are asked in list order and those after the first answer are not asked at all. An
  // empty result lets Serve go on to its next kind of route.
  for (TestScriptedPost* route : routes) {
    if (auto answer = route->Answer(request.method_string(), path, request[http::field::content_type], authorization,
                                    request.body())) {
      return answer;
    }
  }
  return std::nullopt;
}

struct Outgoing {
  std::string text;
  bool close = false;  // a WebSocket close after the messages before it
};

// One hub socket and its queue of messages. The reader, the writer and the pinger each hold a
// shared_ptr, so the object outlives its entry in `connections` while one of them still runs.
// Nothing here is locked: while the loop runs, only the server thread may use it.
struct Connection {
  Connection(beast::tcp_stream stream, std::string connection_id)
      : ws(std::move(stream)), id(std::move(connection_id)), wake(ws.get_executor()), gone(ws.get_executor()) {}
  // Must stay declared before the two events, which are built from its executor.
  websocket::stream<beast::tcp_stream> ws;
  std::string id;
  std::deque<Outgoing> out;
  Event wake;
  Event gone;  // set when the writer ended (the socket failed or closed)
  // Set by the reader when it stops. The writer looks at it only once `out` is empty, so messages
  // already queued are still written.
  bool ended = false;

  // Only queues the text and wakes WriteLoop, so it does not suspend and several messages can be
  // queued in a row without another getting between them.
  void Send(std::string text, bool close = false) {
    out.push_back(Outgoing{std::move(text), close});
    wake.Set();
  }
  // Closes the TCP socket beneath the WebSocket without a close frame. Reads and writes that are
  // waiting on it then fail, which is how the reader and writer loops come to their end. Errors
  // are ignored, so a second call does no harm.
  void Drop() {
    error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

}  // namespace

struct TestHubServer::State {
  // Declared before the acceptor and the connections, which use it and so must be destroyed first.
  // The hint of 1 matches the single thread that runs it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  uint16_t port = 0;

  // Guards the records, the handler map, the refused authorizations and the three callbacks below.
  // It is not recursive, so callbacks are copied under it and called after it is released.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  ServerRecords records;
  // By hub method name. A method without an entry is completed with "null"; a handler that returns
  // nullopt leaves the invocation open.
  std::map<std::string, std::function<std::optional<InvocationAnswer>(const HubMessage&)>> answers;
  std::set<std::string> refused_authorizations;
  std::function<void(const ReceivedMessage&)> observer;
  std::function<void(const HubMessage&)> registered;
  std::map<std::string, std::function<void(const HubMessage&)>> answered;
  TestHubConduct conduct;
  bool reading_stopped = false;  // server thread only
  // Atomic because InvokeClient counts it up on the calling test's thread.
  std::atomic<uint64_t> next_server_invocation{0};
  TestAuthEndpoints auth;
  TestRunEvents run_events;
  TestEvidenceRoutes evidence;
  TestEvalRoutes eval_routes;
  TestTakeoverRoutes takeover;
  TestSessionTitles session_titles;
  TestSourceLeases source_leases;
  TestSessionLinks session_links;
  TestAttachments attachments;
  TestPolicyJudge policy_judge;
  TestScriptedPost flow_results{"/api/flows/reviewer/result", {200, "{}", {}}};
  TestScriptedPost subagent_start{"/hooks/subagent-start", {200, "{}", {}}};
  TestScriptedPost subagent_stop{"/hooks/subagent-stop", {200, "{}", {}}};
  TestScriptedPost antigravity_subagent_link{"/hooks/antigravity/subagent-link", {200, "{}", {}}};
  TestTranscriptIngest transcript_ingest;

  // Server thread only.
  std::map<std::string, std::string> issued_tokens;  // connection token -> connection id
  // Holds a connection from its accepted handshake until its reader ends, so messages to all
  // connections miss sockets that are still shaking hands.
  std::map<std::string, std::shared_ptr<Connection>> connections;
  // The run-event posts waiting for a held answer, by agent, with what
  // wakes each.
  std::vector<std::pair<std::string, asio::steady_timer*>> held_run_events;
  // The same for the scripted evaluation routes, by path, and for the
  // sign-in discovery route.
  std::vector<std::pair<std::string, asio::steady_timer*>> held_eval_answers;
  std::vector<std::pair<std::string, asio::steady_timer*>> held_discovery_answers;
  std::mt19937_64 random{std::random_device{}()};

  // Runs `change` under the lock, so it must not call anything that takes the mutex again. The
  // waiters are notified after the unlock, so that they do not wake only to block on it.
  template <typename F>
  void Update(F&& change) {
    {
      std::lock_guard lock(mutex);
      change(records);
    }
    changed.notify_all();
  }

  // Compares the whole header value, scheme included, as RefuseToken stored it.
  bool Refused(std::string_view authorization) {
    std::lock_guard lock(mutex);
    return refused_authorizations.contains(std::string(authorization));
  }

  // Each socket gets a coroutine of its own, so a request that is held back does not keep others
  // from being accepted. The first accept error ends the loop.
  awaitable<void> Accept() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(kToken, ec));
      if (ec) co_return;
      // Small hub frames then go out at once instead of waiting to be merged. An error here is
      // ignored.
      socket.set_option(tcp::no_delay(true), ec);
      Spawn(io.get_executor(), "test hub connection", Serve(beast::tcp_stream(std::move(socket))));
    }
  }

  awaitable<void> Reply(beast::tcp_stream& stream, const http::request<http::string_body>& request,
                        http::status status, std::string body, const std::string& location = "") {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, "application/json");
    if (!location.empty()) response.set(http::field::location, location);
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    // Works out the Content-Length from the body, so it must follow the line that sets the body.
    response.prepare_payload();
    // A failed write is not reported: the next read in Serve fails on the same socket and ends the
    // connection.
    error_code ec;
    co_await http::async_write(stream, response, asio::redirect_error(kToken, ec));
  }

  // Holds a request unanswered until the client gives up on it.
  static awaitable<void> UntilClientGivesUp(beast::tcp_stream& stream) {
    // Lifts the deadline Serve set for reading the request, which would otherwise end the wait.
    // The read completes when the client closes the socket, and also if it sends another byte.
    stream.expires_never();
    char byte = 0;
    error_code ec;
    co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(kToken, ec));
  }

  // Keeps an answer back while a test holds `count` of them (none when 0);
  // the request that completes the held number lets them all go and gets
  // the keys of all of them, in the order they came. One that waits
  // kHeldAnswerPatience without the number reached is answered alone and the
  // hold stays: a client that sends its requests in rounds and waits for a
  // round's answers (a round the hold caught halfway) then shows them
  // together in its next round, where one that sends them one at a time
  // never does.
  awaitable<std::optional<std::vector<std::string>>> HoldAnswer(
      beast::tcp_stream& stream, size_t count, std::string key,
      std::vector<std::pair<std::string, asio::steady_timer*>>& held) {
    // An empty result tells the caller only to send its answer. The one request that gets keys
    // also reports the end of the hold.
    if (count == 0) co_return std::nullopt;
    stream.expires_never();
    // The timer lives in this coroutine while `held` keeps its address, so the entry must be gone
    // before the coroutine returns: the completing request clears the list, and a waiter whose
    // time ran out erases its own entry.
    asio::steady_timer released(io, kHeldAnswerPatience);
    held.emplace_back(std::move(key), &released);
    // With a count of 3, the first two requests find sizes 1 and 2 and wait. The third finds 3,
    // skips the wait, cancels the timers and takes all three keys.
    if (held.size() < count) {
      error_code ec;
      // If the timer ran out just before another request cancelled it, `ec` is clear although the
      // list was already emptied; the erase then finds nothing.
      co_await released.async_wait(asio::redirect_error(kToken, ec));
      // Cancelled: let go with the others, which took it off the list.
      if (!ec) std::erase_if(held, [&released](const auto& entry) { return entry.second == &released; });
      co_return std::nullopt;
    }
    std::vector<std::string> keys;
    for (auto& [each, timer] : held) {
      keys.push_back(each);
      timer->cancel();
    }
    // Cancelled waiters resume only after this coroutine gives up the thread, so the list is
    // already empty by then and the next hold counts from zero.
    held.clear();
    co_return keys;
  }

  // Handles the requests of one socket in turn. The branches form one chain in which the first
  // route to give an answer wins, so the order decides who sees a request; a path that none of
  // them takes gets a 404.
  awaitable<void> Serve(beast::tcp_stream stream) {
    // Kept across requests, because a read may take in bytes of the next request along with this
    // one.
    beast::flat_buffer buffer;
    for (;;) {
      // A new message each round, since the parser expects an empty one and would otherwise meet
      // the fields of the request before.
      http::request<http::string_body> request;
      error_code ec;
      stream.expires_after(kHttpReadTimeout);
      co_await http::async_read(stream, buffer, request, asio::redirect_error(kToken, ec));
      if (ec) co_return;
      std::string target(request.target());
      std::string path = target.substr(0, target.find('?'));
      std::string authorization(request[http::field::authorization]);
      // Decides only the negotiate and upgrade branches. The other routes get the authorization
      // themselves or do not look at it.
      bool refused = Refused(authorization) || !auth.BearerAccepted(authorization);
      const bool sign_in_route = path == kAuthenticatePath || path == kClientCredentialsPath ||
                                 path == kServerRefreshPath || path == kDiscoveryPath;
      // The route test comes first, so a sign-in request does not even ask for the scripted 401
      // and it stays there for a later request.
      if (!sign_in_route && auth.TakeScriptedUnauthorized()) {
        co_await Reply(stream, request, http::status::unauthorized, "");
      } else if (path == std::string(kHubPath) + "/negotiate" && request.method() == http::verb::post) {
        // Recorded before the reply is sent, so a test that sees the client's reaction already
        // finds the record.
        HttpRecord record{target, authorization, refused ? 401 : 200};
        Update([&](ServerRecords& r) { r.negotiations.push_back(record); });
        if (refused) {
          co_await Reply(stream, request, http::status::unauthorized, "");
        } else {
          std::string connection_id = RandomHex(random, 16);
          std::string token = RandomHex(random, 16);
          // Good for one upgrade, which erases it.
          issued_tokens[token] = connection_id;
          co_await Reply(stream, request, http::status::ok,
                         R"({"negotiateVersion":1,"connectionId":")" + connection_id + R"(","connectionToken":")" +
                             token +
                             R"(","availableTransports":[{"transport":"WebSockets","transferFormats":["Text","Binary"]}]})");
        }
      } else if (path == kHubPath && websocket::is_upgrade(request)) {
        auto issued = issued_tokens.find(QueryValue(target, "id"));
        // A refused authorization outranks an unknown token: with both, the client gets 401 and
        // not 404. 101 stands for an upgrade that goes ahead.
        int status = refused ? 401 : issued == issued_tokens.end() ? 404 : 101;
        Update([&](ServerRecords& r) { r.upgrades.push_back(HttpRecord{target, authorization, status}); });
        if (status != 101) {
          co_await Reply(stream, request, static_cast<http::status>(status), "");
          co_return;
        }
        // Copied out first, because the erase invalidates the iterator. A second upgrade with the
        // same token then gets 404.
        std::string connection_id = issued->second;
        issued_tokens.erase(issued);
        // The WebSocket now owns the stream's lifetime. A deadline left over from the HTTP read
        // would cut a quiet hub connection after 30 seconds.
        stream.expires_never();
        auto connection = std::make_shared<Connection>(std::move(stream), connection_id);
        co_await RunHub(connection, std::move(request));
        co_return;
      } else if (auto reply = auth.Answer(request.method_string(), path, request[http::field::content_type],
                                          request.body())) {
        if (reply->silent) {
          co_await UntilClientGivesUp(stream);
          co_return;
        }
        if (path == kDiscoveryPath) {
          // Only the request that completed the held number gets the paths, so the end of the hold
          // is reported once.
          if (auto paths = co_await HoldAnswer(stream, auth.discovery_hold().Count(), path, held_discovery_answers)) {
            auth.discovery_hold().End(std::move(*paths));
          }
        }
        co_await Reply(stream, request, static_cast<http::status>(reply->status), std::move(reply->body),
                       reply->location);
      } else if (auto judged = ScriptedAnswer(
                     {&policy_judge, &flow_results, &subagent_start, &subagent_stop, &antigravity_subagent_link},
                     request, path, authorization)) {
        // Delays this socket's answer only; the loop goes on serving the others meanwhile.
        if (judged->delay > std::chrono::milliseconds::zero()) {
          asio::steady_timer hold(io, judged->delay);
          co_await hold.async_wait(asio::redirect_error(kToken, ec));
        }
        co_await Reply(stream, request, static_cast<http::status>(judged->status), std::move(judged->body));
      } else if (auto titled = session_titles.Answer(request.method_string(), path, request.body())) {
        co_await Reply(stream, request, static_cast<http::status>(titled->status), std::move(titled->body));
      } else if (auto attachment = attachments.Answer(request.method_string(), path, authorization)) {
        http::response<http::string_body> response{static_cast<http::status>(attachment->status), request.version()};
        response.set(http::field::content_type, "application/octet-stream");
        if (attachment->disposition) response.set(http::field::content_disposition, *attachment->disposition);
        response.keep_alive(request.keep_alive());
        response.body() = std::move(attachment->content);
        // Without the announced length the body goes out chunked, so the client learns its size
        // only at the end.
        if (attachment->announce_length) {
          response.prepare_payload();
        } else {
          response.chunked(true);
        }
        co_await http::async_write(stream, response, asio::redirect_error(kToken, ec));
      } else if (auto linked = session_links.Answer(request.method_string(), target, request.body())) {
        co_await Reply(stream, request, static_cast<http::status>(linked->status), std::move(linked->body));
      } else if (auto ingested = transcript_ingest.Answer(request.method_string(), path,
                                                          request[http::field::content_type], request.body())) {
        co_await Reply(stream, request, static_cast<http::status>(ingested->status), std::move(ingested->body));
      } else if (auto evaluated = eval_routes.Answer(request.method_string(), target, request.body())) {
        // The answer was made before the hold begins, so the wait changes when it is sent and not
        // what it says.
        if (auto paths = co_await HoldAnswer(stream, eval_routes.hold().Count(), std::string(path), held_eval_answers)) {
          eval_routes.hold().End(std::move(*paths));
        }
        co_await Reply(stream, request, static_cast<http::status>(evaluated->status), std::move(evaluated->body));
      } else if (auto evidenced = evidence.Answer(request.method_string(), target, request.body())) {
        if (evidenced->silent) {
          co_await UntilClientGivesUp(stream);
          co_return;
        }
        co_await Reply(stream, request, static_cast<http::status>(evidenced->status), std::move(evidenced->body));
      } else if (auto answer = takeover.Answer(request.method_string(), path, HeadersOf(request), request.body())) {
        co_await Reply(stream, request, static_cast<http::status>(answer->status), std::move(answer->body));
      } else if (auto status = run_events.Answer(request.method_string(), path, HeadersOf(request), request.body())) {
        // Returning destroys the stream, so the client sees its connection end with no response.
        if (*status == kCutWithoutAnswer) co_return;
        if (auto agents = co_await HoldAnswer(stream, run_events.hold().Count(),
                                              std::string(TestRunEvents::AgentIdOf(path)), held_run_events)) {
          run_events.hold().End(std::move(*agents));
        }
        co_await Reply(stream, request, static_cast<http::status>(*status), "");
      } else {
        co_await Reply(stream, request, http::status::not_found, "");
      }
      // The response carried the same keep-alive flag, so the client expects the close.
      if (!request.keep_alive()) co_return;
    }
  }

  // The reading side of a hub connection: it accepts the upgrade, collects the handshake, starts
  // the writer and then hands each record to Receive until the client leaves. Replies are only
  // queued, so reading does not wait for writing.
  awaitable<void> RunHub(std::shared_ptr<Connection> connection, http::request<http::string_body> request) {
    error_code ec;
    co_await connection->ws.async_accept(request, asio::redirect_error(kToken, ec));
    if (ec) co_return;
    // Carries text from one frame to the next, so a record cut across frames is parsed once its
    // separator has arrived.
    std::string pending;
    // The handshake: the first record names the protocol.
    for (;;) {
      // A new buffer for each read, since a read appends and the earlier frame would be counted
      // twice.
      beast::flat_buffer frame;
      co_await connection->ws.async_read(frame, asio::redirect_error(kToken, ec));
      if (ec) co_return;
      pending += beast::buffers_to_string(frame.data());
      if (pending.find(signalr::kRecordSeparator) != std::string::npos) break;
    }
    std::vector<std::string> records = signalr::TakeRecords(pending);
    // There is a first record, because the loop above ends only once a separator has come. Records
    // that came in the same frame stay in the list and are the first the main loop handles.
    auto handshake = signalr::ParseHandshakeRequest(records.front());
    records.erase(records.begin());
    connection->ws.text(true);
    // Counts each handshake that arrives; `handshakes` below counts just those that are accepted.
    Update([&](ServerRecords& r) { ++r.handshake_requests; });
    Spawn(io.get_executor(), "test hub writer", WriteLoop(connection));
    // The client keeps an upgraded socket on which no handshake answer comes. The connection is
    // not listed, so messages to all connections do not reach it either.
    if (!conduct.AnswersHandshakes()) {
      co_await connection->gone.Wait();
      co_return;
    }
    if (!handshake || handshake->first != "json" || handshake->second != 1) {
      connection->Send(std::string(R"({"error":"Only the json protocol, version 1, is supported."})") +
                           signalr::kRecordSeparator,
                       false);
      // The close entry ends the writer, so `ended` need not be set on this path.
      connection->Send("", true);
      co_return;
    }
    // An empty object is the protocol's sign of success. It is queued before the connection is
    // listed, so a message sent to all connections cannot overtake it.
    connection->Send(std::string("{}") + signalr::kRecordSeparator);
    connections[connection->id] = connection;
    Update([&](ServerRecords& r) {
      ++r.handshakes;
      r.open_connections.push_back(connection->id);
    });
    if (conduct.ClosesAtOnce()) {
      connection->Send(signalr::WriteHubMessage(HubMessage{.type = MessageType::kClose}));
      connection->Send("", true);
    }

    // The first pass handles what came along with the handshake before it reads again. When
    // Receive returns false, the rest of the batch is still handled and the loop ends after it.
    for (bool open = true; open;) {
      for (std::string& record : records) {
        if (!Receive(*connection, std::move(record))) open = false;
      }
      if (!open) break;
      // Checked between reads: a read already waiting when the flag is set still delivers its
      // frame. The connection stays listed until the writer ends, so a test can still send on it
      // or drop it.
      if (reading_stopped) {
        co_await connection->gone.Wait();
        break;
      }
      beast::flat_buffer frame;
      co_await connection->ws.async_read(frame, asio::redirect_error(kToken, ec));
      if (ec) break;
      pending += beast::buffers_to_string(frame.data());
      records = signalr::TakeRecords(pending);
    }
    // The flag goes first and the wake after it, because the writer may be asleep on an empty
    // queue and would not look at the flag otherwise.
    connection->ended = true;
    connection->wake.Set();
    connections.erase(connection->id);
    Update([&](ServerRecords& r) { std::erase(r.open_connections, connection->id); });
  }

  // False when the connection should end.
  bool Receive(Connection& connection, std::string record) {
    auto parsed = signalr::ParseHubMessage(record);
    // A record that cannot be parsed ends the connection. One that parses to no message is skipped
    // without being recorded, and the connection goes on.
    if (!parsed || !*parsed) return parsed.has_value();
    std::function<std::optional<InvocationAnswer>(const HubMessage&)> answer;
    std::function<void(const ReceivedMessage&)> observe;
    // Kept once, in the records: only this thread adds to them, so the entry
    // stays where it is until the next message, and other threads only read.
    const ReceivedMessage* kept = nullptr;
    {
      // The handler and the observer are copied here and called after the unlock, so they may
      // themselves call methods that take the mutex, such as Records or AnswerInvocations.
      std::lock_guard lock(mutex);
      kept = &records.messages.emplace_back(ReceivedMessage{connection.id, std::move(record), std::move(**parsed)});
      const ReceivedMessage& received = *kept;
      if (auto it = answers.find(received.message.target); it != answers.end()) answer = it->second;
      observe = observer;
    }
    changed.notify_all();
    const ReceivedMessage& received = *kept;
    // Runs on the server thread after the message is in the records. The whole server waits while
    // it runs.
    if (observe) observe(received);
    const HubMessage& message = received.message;
    switch (message.type) {
      case MessageType::kPing:
        if (conduct.AnswersPings()) connection.Send(signalr::WriteHubMessage(HubMessage{.type = MessageType::kPing}));
        return true;
      case MessageType::kInvocation: {
        // Without an id the client expects no completion, so the handler is not called; the
        // message is only recorded and observed.
        if (!message.invocation_id) return true;
        // An empty reply leaves the client waiting; a test can finish the call later with
        // CompleteInvocation.
        std::optional<InvocationAnswer> reply = answer ? answer(message) : InvocationAnswer{"null", std::nullopt};
        if (!reply) return true;
        HubMessage completion{.type = MessageType::kCompletion, .invocation_id = message.invocation_id};
        completion.result = reply->result;
        completion.error = reply->error;
        connection.Send(signalr::WriteHubMessage(completion));
        // Called once the completion is queued, not once it is written. What the callback sends
        // through the server is queued behind the completion.
        std::function<void(const HubMessage&)> after;
        {
          std::lock_guard lock(mutex);
          if (auto it = answered.find(message.target); it != answered.end()) after = it->second;
        }
        if (after) after(message);
        // A completion with an error is a refused registration, so it neither calls the hook nor
        // starts the timed drop.
        if (message.target == "DaemonConnect" && !reply->error) {
          std::function<void(const HubMessage&)> hook;
          {
            std::lock_guard lock(mutex);
            hook = registered;
          }
          if (hook) hook(message);
          if (const std::optional<std::chrono::milliseconds> after = conduct.DropAfterRegistration()) {
            DropLater(connection.id, after->count());
          }
        }
        return true;
      }
      case MessageType::kClose:
        return false;
      default:
        // Other types need no reply. Completions from the client end here, already recorded for
        // WaitForCompletion to find.
        return true;
    }
  }

  // The one place that writes messages to the socket. A WebSocket stream allows a single write at
  // a time, so everyone else goes through the queue.
  awaitable<void> WriteLoop(std::shared_ptr<Connection> connection) {
    // The write refers to this buffer until it completes, so the string must live across the
    // co_await.
    std::string frame;
    for (;;) {
      if (connection->out.empty()) {
        if (connection->ended) break;
        // There is no suspension between the empty check and this reset, and Send runs on the same
        // thread, so a wake cannot be lost in between.
        connection->wake.Reset();
        co_await connection->wake.Wait();
        continue;
      }
      error_code ec;
      if (connection->out.front().close) {
        // Whatever was queued behind the close is not sent, since the loop ends here.
        connection->out.pop_front();
        co_await connection->ws.async_close(websocket::close_code::normal, asio::redirect_error(kToken, ec));
        connection->Drop();
        break;
      }
      TakeFrame(connection->out, frame);
      co_await connection->ws.async_write(asio::buffer(frame), asio::redirect_error(kToken, ec));
      if (ec) break;
    }
    // Lets go of those who wait for the socket's end: the pinger and a reader that stopped
    // reading.
    connection->gone.Set();
  }

  // Moves the text of the next frame from the front of `out` to `frame`: as a
  // SignalR server does, the whole records queued (each ending in the record
  // separator) leave together in one frame, up to the close after them. A
  // text that is not a whole record keeps a frame of its own, as a test that
  // cuts records across frames wrote it, and so does one that would make the
  // frame large (a test of a record over the client's limit sends it alone).
  static void TakeFrame(std::deque<Outgoing>& out, std::string& frame) {
    // With whole records of 40000, 20000 and 10000 bytes queued, the first two share a frame of
    // 60000. The third would make it 70000, over 65536, and starts the next frame.
    constexpr size_t kFrameBytes = 64 * 1024;
    const auto whole_record = [](const std::string& text) {
      return !text.empty() && text.back() == signalr::kRecordSeparator;
    };
    // The first text is taken whatever its size; the limit only governs what is added. The swap
    // leaves the old frame's text in the entry that is popped next.
    frame.swap(out.front().text);
    out.pop_front();
    if (!whole_record(frame)) return;
    while (!out.empty() && !out.front().close && whole_record(out.front().text) &&
           frame.size() + out.front().text.size() <= kFrameBytes) {
      frame += out.front().text;
      out.pop_front();
    }
  }

  // Pings every connection while reading is stopped, until it ends.
  awaitable<void> PingWhileNotReading(std::shared_ptr<Connection> connection) {
    const std::string ping = signalr::WriteHubMessage(HubMessage{.type = MessageType::kPing});
    asio::steady_timer timer(io);
    // The writer sets `gone`, but the loop notices only after its current wait, so it can outlast
    // the connection by one interval.
    while (!connection->gone.IsSet()) {
      connection->Send(ping);
      timer.expires_after(kMisbehaviourPingInterval);
      error_code ec;
      co_await timer.async_wait(asio::redirect_error(kToken, ec));
    }
  }

  // Shuts the socket of connection `id` (if it is still open) `after_ms`
  // from now, without a word.
  void DropLater(std::string id, int64_t after_ms) {
    // The values are passed as parameters, not captured: parameters are copied into the coroutine,
    // while the lambda object is gone by the time the timer fires and its captures with it.
    Spawn(io.get_executor(), "test hub drop", [](State* state, std::string id, int64_t after_ms) -> awaitable<void> {
      asio::steady_timer timer(state->io, std::chrono::milliseconds(after_ms));
      error_code ec;
      co_await timer.async_wait(asio::redirect_error(kToken, ec));
      // Looked up again by id after the wait, as the connection may have ended in the meantime.
      if (auto it = state->connections.find(id); it != state->connections.end()) it->second->Drop();
    }(this, std::move(id), after_ms));
  }

  // Runs `action` on every open connection, on the server's thread.
  void ForEachConnection(std::function<void(Connection&)> action) {
    // Returns before the action has run. Actions run in the order one thread posts them, but not
    // at all while the loop is not running. They must not change the map they are called from;
    // Send and Drop leave it alone, as entries are erased later by RunHub.
    asio::post(io, [this, action = std::move(action)] {
      for (auto& [id, connection] : connections) action(*connection);
    });
  }
};

// Installs the default handlers. A test replaces one by calling AnswerInvocations with the same
// name; the results are JSON text that goes into the completion.
TestHubServer::TestHubServer() : state_(std::make_shared<State>()) {
  // The server knows the daemon's connection until a test says otherwise.
  AnswerInvocations("DaemonPing", [](const HubMessage&) {
    return std::optional<InvocationAnswer>(InvocationAnswer{.result = "true"});
  });
  // A terminal session can attach to a daemon of this server: the probe is
  // answered, and an attached agent's registration taken.
  AnswerInvocations("ConfirmInputHandover", [](const HubMessage& message) {
    return std::optional<InvocationAnswer>(
        InvocationAnswer{.result = IsSteeringProbe(message) ? R"({"outcome":"drop"})" : "null"});
  });
  // A later change of the daemon's capabilities is applied as it comes,
  // without a second registration.
  AnswerInvocations("DaemonUpdateCapabilities", [](const HubMessage&) {
    return std::optional<InvocationAnswer>(InvocationAnswer{.result = R"({"applied":true})"});
  });
  // Every registration is answered with its outcome, as the team server
  // answers it: a null answer is no outcome, which the daemon refuses.
  AnswerInvocations("AgentRegisteredAcked", [](const HubMessage&) {
    return std::optional<InvocationAnswer>(InvocationAnswer{.result = R"({"registered":true,"refused_reason":null})"});
  });
  // A session resumed after a restart is lent to its daemon.
  TestSourceLeases& leases = state_->source_leases;
  // The captured reference stays valid because the handler map and the leases are members of the
  // same State.
  AnswerInvocations("BeginSourceResume", [&leases](const HubMessage& message) {
    return std::optional<InvocationAnswer>(InvocationAnswer{.result = leases.Begin(message)});
  });
  AnswerInvocations("RenewHandoffTakeover", [&leases](const HubMessage& message) {
    return std::optional<InvocationAnswer>(InvocationAnswer{.result = leases.Renew(message)});
  });
  AnswerInvocations("EndHandoffTakeover", [&leases](const HubMessage& message) {
    return std::optional<InvocationAnswer>(InvocationAnswer{.result = leases.End(message)});
  });
}

TestHubServer::~TestHubServer() { Stop(); }

// Returns false at the first step that fails, with no thread started. The socket already listens
// when this returns true, so a client may connect at once.
bool TestHubServer::Start(uint16_t port) {
  error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  state_->acceptor.open(endpoint.protocol(), ec);
  // Must be set before bind to take effect. It lets a test take a port again on which old
  // connections are still lingering.
  if (!ec) state_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state_->acceptor.bind(endpoint, ec);
  if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return false;
  // Read back from the socket, because with port 0 the system picks a free one. The base URL below
  // depends on it.
  state_->port = state_->acceptor.local_endpoint().port();
  state_->auth.SetBaseUrl(base_url());
  // Spawned before the thread starts, as run() returns at once when the loop has no work.
  Spawn(state_->io.get_executor(), "test hub accept", state_->Accept());
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
  return true;
}

void TestHubServer::Stop() {
  // Makes a second call, or one without a successful Start, do nothing; the destructor relies on
  // this after an explicit Stop.
  if (!state_->thread.joinable()) return;
  state_->io.stop();
  // From here on no handler runs, so the connections may be touched from this thread. Stop must
  // not be called from a handler or observer, since a thread cannot join itself.
  state_->thread.join();
  // As a server process that ended: the port is free again and every client
  // sees its connection drop (the stopped loop's handlers may keep the state
  // alive).
  error_code ec;
  state_->acceptor.close(ec);
  for (auto& [id, connection] : state_->connections) connection->ws.next_layer().socket().close(ec);
}

// Zero until Start has bound the socket, and the URLs below carry that zero too.
uint16_t TestHubServer::port() const { return state_->port; }
std::string TestHubServer::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
std::string TestHubServer::hub_url() const { return base_url() + std::string(kHubPath); }

void TestHubServer::AnswerInvocations(std::string method,
                                      std::function<std::optional<InvocationAnswer>(const HubMessage&)> answer) {
  // Replaces an earlier handler of the same method, also while the server runs. The handler is
  // called on the server thread.
  std::lock_guard lock(state_->mutex);
  state_->answers[std::move(method)] = std::move(answer);
}

bool IsSteeringProbe(const HubMessage& message) {
  // The emptiness check guards the index. The id is searched for, so other text around it in the
  // argument does not matter.
  return message.target == "ConfirmInputHandover" && !message.arguments.empty() &&
         message.arguments[0].find("00000000-0000-0000-0000-000000000000") != std::string::npos;
}

// Gives the error text for a test to put in an answer. Left alone, this server completes a method
// it has no handler for with "null" instead.
std::string UnknownMethodError(std::string_view method) {
  return "Failed to invoke '" + std::string(method) + "' due to an error on the server. HubException: Method does not exist.";
}

void TestHubServer::ScriptRegistration(size_t accept_first, std::optional<std::string> refusal) {
  // Shared because Receive copies the handler for each message, and all copies must count
  // together.
  auto seen = std::make_shared<std::atomic<size_t>>(0);
  AnswerInvocations("DaemonConnect", [seen, accept_first, refusal](const HubMessage&) {
    // With accept_first 2 and a refusal, the counts 0 and 1 are accepted, and 2 and all later ones
    // are refused. Without a refusal every registration is accepted and nothing is counted.
    if (!refusal || seen->fetch_add(1) < accept_first) return std::optional<InvocationAnswer>(InvocationAnswer{});
    return std::optional<InvocationAnswer>(InvocationAnswer{.error = *refusal});
  });
}

// Called after each DaemonConnect that was completed without an error, following the OnAnswered
// callback for it. An empty function turns it off.
void TestHubServer::OnRegistered(std::function<void(const HubMessage& connect)> registered) {
  std::lock_guard lock(state_->mutex);
  state_->registered = std::move(registered);
}

void TestHubServer::OnAnswered(std::string method, std::function<void(const HubMessage& invocation)> answered) {
  std::lock_guard lock(state_->mutex);
  state_->answered[std::move(method)] = std::move(answered);
}

void TestHubServer::RefuseToken(std::string token) {
  std::lock_guard lock(state_->mutex);
  // Stored with its scheme, since it is compared with the whole header. It counts for later
  // negotiate and upgrade requests; hub connections already open stay up.
  state_->refused_authorizations.insert("Bearer " + token);
}

// Finishes an invocation whose handler returned nullopt. The completion goes to all open
// connections, because the one that asked is not looked up.
void TestHubServer::CompleteInvocation(const std::string& invocation_id, InvocationAnswer answer) {
  HubMessage completion{.type = MessageType::kCompletion, .invocation_id = invocation_id};
  completion.result = std::move(answer.result);
  completion.error = std::move(answer.error);
  std::string text = signalr::WriteHubMessage(completion);
  state_->ForEachConnection([text](Connection& connection) { connection.Send(text); });
}

std::string TestHubServer::InvokeClient(std::string method, std::vector<std::string> arguments, bool expect_result) {
  HubMessage invocation{.type = MessageType::kInvocation, .target = std::move(method), .arguments = std::move(arguments)};
  // Counts before use, so the first id is "s1". Without an expected result there is no id and the
  // method returns an empty string.
  if (expect_result) invocation.invocation_id = "s" + std::to_string(++state_->next_server_invocation);
  std::string text = signalr::WriteHubMessage(invocation);
  state_->ForEachConnection([text](Connection& connection) { connection.Send(text); });
  return invocation.invocation_id.value_or("");
}

// The queue keeps the order: the hub's close message goes first, then the WebSocket close.
// `allow_reconnect` travels in the message only; this server does not act on it.
void TestHubServer::CloseConnections(std::optional<std::string> error, bool allow_reconnect) {
  HubMessage close{.type = MessageType::kClose, .error = std::move(error), .allow_reconnect = allow_reconnect};
  std::string text = signalr::WriteHubMessage(close);
  state_->ForEachConnection([text](Connection& connection) {
    connection.Send(text);
    connection.Send("", true);
  });
}

void TestHubServer::DropConnections() {
  state_->ForEachConnection([](Connection& connection) { connection.Drop(); });
}

// The accessors here and below return references into the shared state, so they must not be used
// after the server object is gone.
TestHubConduct& TestHubServer::conduct() { return state_->conduct; }

void TestHubServer::StopReadingWhilePinging() {
  // Posted, because the flag and the connection map belong to the server thread. Only connections
  // open at that moment get a pinger; a later one stops reading too, but gets no pings from here.
  asio::post(state_->io, [state = state_.get()] {
    state->reading_stopped = true;
    // Lets a test wait until the change has really taken place on the server thread.
    state->Update([](ServerRecords& r) { r.reading_stopped = true; });
    for (auto& [id, connection] : state->connections) {
      Spawn(state->io.get_executor(), "test hub pinger", state->PingWhileNotReading(connection));
    }
  });
}

void SendRawRecord(TestHubServer& server, std::string record) {
  // The separator makes it a whole record, which TakeFrame may then send in one frame with its
  // neighbours.
  record += signalr::kRecordSeparator;
  server.SendRawText(std::move(record));
}

void TestHubServer::SendRawText(std::string text) {
  // Sent as it stands: text without a final separator gets a frame of its own, so a test can cut a
  // record across frames.
  state_->ForEachConnection([text](Connection& connection) { connection.Send(text); });
}

void TestHubServer::SetMessageObserver(std::function<void(const ReceivedMessage&)> observer) {
  std::lock_guard lock(state_->mutex);
  // Receive works on a copy, so an observer that was just replaced may still be running when this
  // returns.
  state_->observer = std::move(observer);
}

TestAuthEndpoints& TestHubServer::auth() { return state_->auth; }

TestRunEvents& TestHubServer::run_events() { return state_->run_events; }
TestEvidenceRoutes& TestHubServer::evidence() { return state_->evidence; }
TestEvalRoutes& TestHubServer::eval_routes() { return state_->eval_routes; }
TestTakeoverRoutes& TestHubServer::takeover() { return state_->takeover; }
TestSessionTitles& TestHubServer::session_titles() { return state_->session_titles; }
TestSourceLeases& TestHubServer::source_leases() { return state_->source_leases; }
TestSessionLinks& TestHubServer::session_links() { return state_->session_links; }
TestAttachments& TestHubServer::attachments() { return state_->attachments; }

TestPolicyJudge& TestHubServer::policy_judge() { return state_->policy_judge; }
TestScriptedPost& TestHubServer::flow_results() { return state_->flow_results; }
TestScriptedPost& TestHubServer::subagent_start() { return state_->subagent_start; }
TestScriptedPost& TestHubServer::subagent_stop() { return state_->subagent_stop; }
TestScriptedPost& TestHubServer::antigravity_subagent_link() { return state_->antigravity_subagent_link; }
TestTranscriptIngest& TestHubServer::transcript_ingest() { return state_->transcript_ingest; }

ServerRecords TestHubServer::Records() const {
  std::lock_guard lock(state_->mutex);
  // A copy made under the lock, which later messages do not change.
  return state_->records;
}

bool TestHubServer::WaitFor(const std::function<bool(const ServerRecords&)>& predicate,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is tried before the first wait, so what is already recorded counts. It runs with
  // the mutex held and must not call Records or another method that locks. At the timeout the
  // result is whatever the predicate says then.
  return state_->changed.wait_for(lock, timeout, [&] { return predicate(state_->records); });
}

size_t CountMessages(const ServerRecords& records, MessageType type, std::string_view target) {
  return static_cast<size_t>(std::count_if(records.messages.begin(), records.messages.end(), [&](const auto& m) {
    // An empty target matches messages of any target.
    return m.message.type == type && (target.empty() || m.message.target == target);
  }));
}

std::optional<signalr::HubMessage> WaitForCompletion(const TestHubServer& server, const std::string& invocation_id,
                                                     std::chrono::milliseconds timeout) {
  std::optional<signalr::HubMessage> found;
  server.WaitFor(
      [&](const ServerRecords& records) {
        for (const auto& received : records.messages) {
          if (received.message.type == MessageType::kCompletion && received.message.invocation_id == invocation_id) {
            // Copied while WaitFor holds the lock. A completion that came before the call is found
            // as well, the first match wins, and a timeout leaves the result empty.
            found = received.message;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace drav::test_server
