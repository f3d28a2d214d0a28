#pragma once

// Binding a hosted session's transcript on the server once the agent is
// registered, then starting its forwarder. Two roads:
//
// - StartAcpForwardingAsync, for runtimes whose first turn runs at once:
//   announce the session; for a session the runtime reopened, ask the
//   server where it stands and release the held first turn only once the
//   server accepted the continued numbering. A failure leaves the agent
//   running without a live transcript.
// - StartEnvelopeSourcedSessionAsync, for runtimes that hold their first
//   turn until the daemon claimed the transcript source: claim, forward,
//   begin the first turn and confirm the launch. A failure tears the launch
//   down, since such a session cannot be recorded otherwise.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/contracts/relay_records.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/acp_transcript_detection.h"
#include "daemon/orchestrator/agent_instance.h"

namespace drav {

// The server's side of binding a session (the server connection's adapter
// implements it; each call already waits out dropped connections).
class IAcpSessionBindHub {
 public:
  virtual ~IAcpSessionBindHub() = default;
  // Fails when the server rejects the bind.
  virtual boost::asio::awaitable<Result<void>> AcpSessionStartedAsync(std::string agent_id, std::string vendor,
                                                                      std::string acp_session_id, std::string cwd,
                                                                      std::string model, CancelToken cancel) = 0;
  virtual boost::asio::awaitable<Result<AcpBatchAck>> SendAcpEventsAsync(std::string agent_id,
                                                                         std::string acp_session_id,
                                                                         std::vector<AcpEventEnvelope> envelopes,
                                                                         CancelToken cancel) = 0;
  virtual boost::asio::awaitable<Result<AcpSourceClaimOutcome>> AcpSessionSourceClaimAsync(std::string agent_id,
                                                                                           std::string acp_session_id,
                                                                                           CancelToken cancel) = 0;
};

// The refusal text of a failed envelope-sourced launch.
class ILaunchFailureText {
 public:
  virtual ~ILaunchFailureText() = default;
  virtual std::string Describe(const Error& error) const = 0;
};

struct AcpLaunchBindingContext {
  AcpTranscriptContext transcript;
  Shared<IAcpSessionBindHub> bind_hub;
  Shared<const ILaunchFailureText> failure_text;
};

// The agent and its transcript state outlive the binding that is given them.
struct AcpLaunchAgent {
  AgentInstance& agent;
  AgentAcpTranscript& transcript;
  Shared<const IAgentPresence> presence;
};

boost::asio::awaitable<void> StartAcpForwardingAsync(AcpLaunchBindingContext context, AcpLaunchAgent agent,
                                                     Shared<IAcpTranscriptSource> source, std::string vendor);

boost::asio::awaitable<void> StartEnvelopeSourcedSessionAsync(AcpLaunchBindingContext context, AcpLaunchAgent agent,
                                                              Shared<IAcpTranscriptSource> source,
                                                              Shared<IHostedAgentRuntime> runtime, std::string vendor,
                                                              Shared<IEnvelopeLaunchFailure> failure);

// The forwarder factory of AcpTranscriptContext: the real forwarder, sending
// through `hub`, reading the runtime's transcript source, with the default
// options.
Shared<IAcpForwarderFactory> MakeAcpForwarderFactory(boost::asio::any_io_executor executor, const Clock& clock,
                                                     Shared<IAcpSessionBindHub> hub, Logger logger);

}  // namespace drav
