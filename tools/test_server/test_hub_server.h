#pragma once

// The loopback stand-in for the team server's hub: answers negotiate,
// accepts WebSockets at /hubs/sessions, completes the handshake, records
// every message it receives and can be scripted by tests. It runs on its
// own thread; every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/signalr/hub_protocol.h"
#include "tools/test_server/test_attachments.h"
#include "tools/test_server/test_auth_endpoints.h"
#include "tools/test_server/test_eval_routes.h"
#include "tools/test_server/test_evidence_routes.h"
#include "tools/test_server/test_hub_conduct.h"
#include "tools/test_server/test_policy_judge.h"
#include "tools/test_server/test_run_events.h"
#include "tools/test_server/test_scripted_post.h"
#include "tools/test_server/test_session_links.h"
#include "tools/test_server/test_session_titles.h"
#include "tools/test_server/test_source_leases.h"
#include "tools/test_server/test_takeover_routes.h"
#include "tools/test_server/test_transcript_ingest.h"

namespace drav::test_server {

inline constexpr std::string_view kHubPath = "/hubs/sessions";
inline constexpr std::chrono::milliseconds kMisbehaviourPingInterval{500};

struct ReceivedMessage {
  std::string connection_id;
  std::string record;  // the raw record, without its separator
  signalr::HubMessage message;
};

// A negotiate request or a WebSocket upgrade as it arrived.
struct HttpRecord {
  std::string target;         // path and query
  std::string authorization;  // the Authorization header, empty when none
  int status = 0;             // what the server answered (101 for an upgrade)
};

struct ServerRecords {
  std::vector<ReceivedMessage> messages;
  std::vector<HttpRecord> negotiations;
  std::vector<HttpRecord> upgrades;
  std::vector<std::string> open_connections;  // ids of connections past the handshake
  size_t handshakes = 0;           // answered handshakes
  size_t handshake_requests = 0;   // handshake records received, answered or not
  bool reading_stopped = false;    // StopReadingWhilePinging() took effect
};

// How the server answers an invocation that carries an id: with a result
// (raw JSON) or an error text. Neither means a completion without a result.
struct InvocationAnswer {
  std::optional<std::string> result;
  std::optional<std::string> error;
};

// The server's error text for a hub method it does not have.
std::string UnknownMethodError(std::string_view method);
// Whether `message` is the daemon's question whether the server takes
// attached agents: "ConfirmInputHandover" for the all-zero dispatch.
bool IsSteeringProbe(const signalr::HubMessage& message);
// The text of a refused DaemonConnect whose name another daemon holds.
inline constexpr std::string_view kNameInUseRefusal =
    "An unexpected error occurred invoking 'DaemonConnect' on the server. HubException: DAEMON_NAME_IN_USE";

class TestHubServer {
 public:
  TestHubServer();
  ~TestHubServer();
  TestHubServer(const TestHubServer&) = delete;
  TestHubServer& operator=(const TestHubServer&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port). False when binding fails.
  bool Start(uint16_t port = 0);
  void Stop();
  uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // base_url() followed by the hub path.
  std::string hub_url() const;

  // Scripts the answer to invocations of `method`; none leaves them
  // unanswered. Unscripted methods are answered with a null result, except
  // DaemonPing, answered true, DaemonUpdateCapabilities, applied, what a
  // server that takes attached agents
  // answers (the steering probe "drop", an attached agent's
  // AgentRegisteredAcked registered), and the source leases of a resume
  // (source_leases()).
  void AnswerInvocations(std::string method,
                         std::function<std::optional<InvocationAnswer>(const signalr::HubMessage&)> answer);
  // Answers DaemonConnect: the first `accept_first` are accepted, every
  // later one refused with `refusal` (none: all accepted). Without a script
  // every DaemonConnect is accepted.
  void ScriptRegistration(size_t accept_first, std::optional<std::string> refusal);
  // Called on the server's thread after an accepted DaemonConnect has been
  // answered, with the invocation; what it sends reaches the client after
  // the answer.
  void OnRegistered(std::function<void(const signalr::HubMessage& connect)> registered);
  // Called on the server's thread after an invocation of `method` has been
  // answered (with a result or an error); what it sends reaches the client
  // after the answer. One hook per method; a later one replaces it.
  void OnAnswered(std::string method, std::function<void(const signalr::HubMessage& invocation)> answered);
  // Negotiates and upgrades with "Bearer <token>" are refused with 401.
  void RefuseToken(std::string token);
  // Answers the client's invocation `invocation_id`, which its script left
  // unanswered (a held answer), on every open connection.
  void CompleteInvocation(const std::string& invocation_id, InvocationAnswer answer);
  // Invokes `method` on every open connection. With `expect_result` the
  // invocation carries an id, which is returned.
  std::string InvokeClient(std::string method, std::vector<std::string> arguments, bool expect_result = false);
  // Sends a Close message to every open connection, then closes it.
  void CloseConnections(std::optional<std::string> error = std::nullopt, bool allow_reconnect = false);
  // Shuts every open connection's socket without a word.
  void DropConnections();
  // Whether it answers pings and handshakes, and when it closes or drops a
  // connection on its own.
  TestHubConduct& conduct();
  // Misbehaviours, for tests of a client's defences.
  // Stops reading from every open connection (the client's writes then
  // back up) while pinging each one every kMisbehaviourPingInterval, so the
  // client still hears from the server.
  void StopReadingWhilePinging();
  // Sends `text` as one WebSocket message, as it is: part of a record, or
  // records with their separators.
  void SendRawText(std::string text);

  // Called on the server's thread for every message received.
  void SetMessageObserver(std::function<void(const ReceivedMessage&)> observer);

  // The sign-in endpoints this server also answers.
  TestAuthEndpoints& auth();
  // The agent-run events endpoint this server also answers.
  TestRunEvents& run_events();
  // The evidence scope and evidence reads of an evaluation.
  TestEvidenceRoutes& evidence();
  // The catalog, eval-context, summary, memories, results and facts routes.
  TestEvalRoutes& eval_routes();
  // The REST routes of a session takeover.
  TestTakeoverRoutes& takeover();
  // The agent-title hook (session renames).
  TestSessionTitles& session_titles();
  TestSourceLeases& source_leases();
  // The recorder side work's pull-request links and harness titles.
  TestSessionLinks& session_links();
  // GET /api/attachments/<id>.
  TestAttachments& attachments();
  // The policy judge route.
  TestPolicyJudge& policy_judge();
  // POST /api/flows/reviewer/result, a review flow reviewer's result
  // (answers 200 "{}" until scripted).
  TestScriptedPost& flow_results();
  // POST /hooks/subagent-start and /hooks/subagent-stop, the recorder's
  // synthetic subagent hooks (answer 200 "{}" until scripted).
  TestScriptedPost& subagent_start();
  TestScriptedPost& subagent_stop();
  // POST /hooks/antigravity/subagent-link, a child conversation's parent
  // (answers 200 "{}" until scripted).
  TestScriptedPost& antigravity_subagent_link();
  // The transcript ingest endpoints (capabilities, canonical and raw posts).
  TestTranscriptIngest& transcript_ingest();

  ServerRecords Records() const;
  // Waits until `predicate` holds for the records (checked under the
  // records' lock: it must not call back into the server).
  bool WaitFor(const std::function<bool(const ServerRecords&)>& predicate, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Sends `record` (a JSON text, without the separator) as it is to every
// open connection of `server`.
void SendRawRecord(TestHubServer& server, std::string record);

// Counts the messages of `type` (and of `target`, when given).
size_t CountMessages(const ServerRecords& records, signalr::MessageType type, std::string_view target = {});

// The daemon's completion of the server's invocation `invocation_id`, once it
// came within `timeout`; none otherwise.
std::optional<signalr::HubMessage> WaitForCompletion(const TestHubServer& server, const std::string& invocation_id,
                                                     std::chrono::milliseconds timeout);

}  // namespace drav::test_server
