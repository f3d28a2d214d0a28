#pragma once

// The server's side of hosted ACP sessions on the loopback test server:
// binding (AcpSessionStarted), source claims, launch confirmation, event
// batches with scripted acknowledgements, and interactions, each answered
// by a decision sent back as AcpInteractionResolved. Permission answers and
// auto-approval notices are recorded with every other message.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/test_server/test_hub_server.h"

namespace drav::test_server {

// How the next AcpSessionEvents is answered:
// - kAccept: envelopes that continue the numbering are accepted and
//   persisted (a batch that skips numbers is answered as a gap, as the
//   real server does); an envelope whose number the session holds already
//   is dropped, as the real server drops a duplicate;
// - kGap: nothing advances, the expected number is repeated;
// - kReject: the binding is refused for good;
// - kFail: the call fails with a hub error; the daemon retries it.
enum class AcpEventsAck { kAccept, kGap, kReject, kFail };

// One AcpSessionEvents batch as received.
struct AcpEventsBatch {
  std::string agent_id;
  std::string acp_session_id;
  std::vector<int64_t> seqs;
  std::vector<std::string> kinds;
  // Each envelope as sent (raw JSON).
  std::vector<std::string> envelopes;
};

class TestAcpHub {
 public:
  // Answers the ACP methods on `server`, which must outlive this object's
  // use (the answers hold only shared state).
  explicit TestAcpHub(TestHubServer& server);

  // The answers of the next AcpSessionEvents calls, in turn; accept after
  // the script.
  void ScriptEventAcks(std::vector<AcpEventsAck> acks);
  // AcpSessionStarted and AcpSessionSourceClaim answer "Rejected" when set.
  void RejectBinds(bool reject);
  // The decision (raw JSON of an AcpInteractionDecision) sent for an
  // interaction request (raw JSON). By default a permission selects its
  // first allowing option, anything else is cancelled.
  void DecideInteractions(std::function<std::string(const std::string& request)> decide);
  // The request ids the next interactions are given, in turn; after the
  // script, "interaction-<n>".
  void ScriptInteractionIds(std::vector<std::string> ids);
  // While set, an interaction is given its request id and nothing more: its
  // decision is left to the test (AcpInteractionResolved) or never comes.
  void SilenceInteractions(bool silent);
  // Each received batch (and interaction) is described on `out`, when set.
  void PrintTo(std::ostream* out);

  // The batches in arrival order (empty probes included).
  std::vector<AcpEventsBatch> Batches() const;
  // The envelopes the server keeps of a session (raw JSON), in the order of
  // their numbers: each number once, the first envelope accepted under it.
  std::vector<std::string> Kept(const std::string& agent_id, const std::string& acp_session_id) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// An AcpSessionEvents invocation, parsed; none for any other message or
// an unreadable one.
std::optional<AcpEventsBatch> ParseEventsBatch(const signalr::HubMessage& message);
// "ACP batch agent-1/session-1 seq 0..3: session_started user_message ...".
std::string DescribeEventsBatch(const AcpEventsBatch& batch);

}  // namespace drav::test_server
