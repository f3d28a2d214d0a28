#pragma once

// The loop-only state that the parts of one ACP hosted runtime share: the
// child installed now, the phase of the session, what the handshake learned
// of the session, and the signals the parts wait on. Each part changes only
// what its job owns (the reconnector the phase and the installed child, the
// handshake the session facts); beyond numbering a new child the state has
// no logic. Everything here runs on the runtime's executor.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/bounded_channel.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/event.h"
#include "core/contracts/acp_records.h"
#include "core/logging/log.h"
#include "daemon/acp/acp_child_process.h"
#include "daemon/acp/acp_connection.h"
#include "daemon/acp/acp_vendor_descriptors.h"
#include "daemon/acp/runtime/acp_hosted_runtime_options.h"
#include "daemon/acp/runtime/acp_session_update_reduction.h"

namespace drav {

enum class AcpRuntimePhase : int32_t { kRunning = 0, kReconnecting = 1, kTerminal = 2 };

// One child with its connection. Numbered from 1 by the runtime's counter.
struct AcpIncarnation {
  AcpIncarnation(boost::asio::any_io_executor executor, int64_t number_in, std::unique_ptr<AcpChildProcess> child_in,
                 std::unique_ptr<AcpConnection> connection_in, const CancelToken& shutdown)
      : number(number_in),
        child(std::move(child_in)),
        connection(std::move(connection_in)),
        cancel(CancelSource::LinkedTo(shutdown)),
        loop_done(std::make_shared<Event>(executor)),
        tracking_done(std::make_shared<Event>(std::move(executor))) {
    tracking_done->Set();
  }

  const int64_t number;
  std::shared_ptr<AcpChildProcess> child;
  std::shared_ptr<AcpConnection> connection;
  CancelSource cancel;
  // Hears the conversation; notifications only while this incarnation is
  // the one installed or about to be. Optional: none until the incarnation
  // is wired, when there is no one yet to tell that its transport ended.
  std::shared_ptr<IAcpConversationHandler> handler;
  bool hears_notifications = true;
  bool loop_started = false;
  std::shared_ptr<Event> loop_done;
  // What the descendant tracker saw the child start.
  std::vector<std::pair<pid_t, std::string>> descendants;
  std::optional<CancelSource> tracking_cancel;
  std::shared_ptr<Event> tracking_done;
  bool tracking_failed = false;
};

// What the handshake (and a reconnect's reload) learned of the session.
struct AcpSessionFacts {
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> requested_model;
  std::optional<std::string> resolved_model;
  std::vector<AcpMcpServerSpec> mcp_servers;
  bool reopened = false;
  std::optional<int32_t> protocol_version;
  std::optional<AgentCapabilities> capabilities;
  std::vector<AcpSessionModel> reported_models;
  std::optional<json::JsonElement> last_load_result;
};

struct AcpRuntimeState {
  // The reduced updates keep their texts and raw JSON: the most they take
  // together (oldest dropped past it), and how many. Nothing in the daemon
  // reads them, so what they keep stays for the agent's life: an update
  // larger than the bound (one large message) is not kept at all.
  static constexpr size_t kUpdateCapacity = 2000;
  static constexpr size_t kUpdateBytes = 1024 * 1024;

  AcpRuntimeState(boost::asio::any_io_executor executor_in, const AcpVendorDescriptor& descriptor_in,
                  AcpHostedRuntimeOptions options_in, const Clock& clock_in);

  const boost::asio::any_io_executor executor;
  const AcpVendorDescriptor& descriptor;
  const AcpHostedRuntimeOptions options;
  const Clock& clock;
  const std::string vendor;
  Logger logger;
  // The runtime itself: every task a part spawns holds it while it runs.
  std::weak_ptr<void> owner;

  std::shared_ptr<AcpIncarnation> installed;
  int64_t next_incarnation = 0;
  AcpRuntimePhase phase = AcpRuntimePhase::kRunning;
  bool stopping = false;
  // While a reopened session replays its history, the replay is counted,
  // not forwarded.
  bool replay_suppression = false;
  int64_t suppressed_replay = 0;
  // The agent produced output (or a turn ended) since the start.
  bool output_seen = false;
  AcpSessionFacts session;

  BoundedChannel<AcpSessionUpdate> updates;
  // Completes once the first turn ended (or the start had no prompt).
  Completion<Done> first_turn_settled;
  // Completed while no reconnect is under way.
  Completion<Done> reconnect_settled;
  // Completes once the session ended for good.
  Completion<Done> exited;
  CancelSource shutdown;

  // Numbers and installs nothing: the caller decides where it goes.
  std::shared_ptr<AcpIncarnation> MakeIncarnation(std::unique_ptr<AcpChildProcess> child,
                                                  std::unique_ptr<AcpConnection> connection);
  // The installed child, or none.
  std::shared_ptr<AcpChildProcess> InstalledChild() const { return installed ? installed->child : nullptr; }
};

}  // namespace drav
