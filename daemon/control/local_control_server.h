#pragma once

// The control server: once the daemon has started it takes the bound socket
// over from the start-up responder (same descriptor, never closed between),
// reads one request frame per connection and hands the connection to the
// handler of that request, which writes its replies and reads what else its
// protocol expects. The connection closes when the handler returns.
//
// The dispatch table (ControlRoutes) is filled by the daemon's composition;
// a request whose owner is not built is answered "<Name> is not served by
// this daemon yet". Hello, restart and agent resume are the server's own.
//
// Peers must run as the daemon's user, and follow the start-up responder's
// rules: the first frame must arrive in full within kFrameReadLimit, its
// payload is kept only as it arrives, and at most kMaxConnections are served
// at once. One slot more is kept for a short request: a connection past the
// cap must send its first frame within kKeptSlotFrameLimit, and gives the
// slot up to the next newcomer while it has sent nothing; a connection
// refused (the slot busy, its limit passed or given up) is told
// kTooManyConnections and closed. A failed accept (no descriptors,
// no buffers, an aborted connection) is retried after kAcceptRetryDelay with
// one warning per run of failures: only the stop or a closed listener ends
// the loop, so the daemon's tool can always reach it again.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/control/hello_messages.h"
#include "core/control/local_frame.h"
#include "core/logging/log.h"
#include "daemon/control/local_control_socket.h"
#include "daemon/control/starting_local_control.h"

namespace drav {

// Handlers of requests whose text is all they need.
using ControlTextHandler =
    std::function<boost::asio::awaitable<void>(std::string text, std::shared_ptr<ControlConnection>, CancelToken)>;

// One row per request frame type.
class ControlRoutes {
 public:
  void Add(FrameType type, ControlDispatch handler);
  void AddText(FrameType type, ControlTextHandler handler);
  // The placeholder of a request whose owner is not built yet.
  void AddNotServedYet(FrameType type);
  // None when the type has no row.
  const ControlDispatch* Find(FrameType type) const;
  size_t Size() const;

  static std::string NotServedYetText(FrameType type);

 private:
  std::array<ControlDispatch, 256> rows_;
};

struct LocalControlCapabilities {
  // The tokens every hello reply announces, in order.
  static const std::vector<std::string>& Base();
  static std::vector<std::string> Steering();
  // Base(), followed by the recording tokens when `recording`.
  static std::vector<std::string> Advertised(bool recording);
};

// What a restart request yields. Values outside the four are possible from
// a newer coordinator and answered as unknown.
enum class RestartEvaluation : int32_t {
  kUnderWay = 0,
  kQueued = 1,
  kStartFailed = 2,
  kForegroundOnly = 3,
};

class IRestartRequests {
 public:
  virtual ~IRestartRequests() = default;
  // An evaluation is held, a launch is in admission, or a flow participant
  // is mid-round.
  virtual bool TurnBusy() const = 0;
  virtual RestartEvaluation RequestRestart(bool immediate, bool turn_boundary, bool when_idle) = 0;
};

class IAgentResumer {
 public:
  virtual ~IAgentResumer() = default;
  // "resuming", "unknown", "not_interrupted" or "blocked:<reason>"; an error
  // when the resume ledger could not be written.
  virtual boost::asio::awaitable<Result<std::string>> ResumeInterruptedAsync(std::string agent_id) = 0;
};

struct LocalControlIdentity {
  std::string daemon_version;
  std::string daemon_name;
  std::string instance_id;
  // Recording is advertised: the daemon has a recorder and its
  // configuration records hosted Claude Code sessions.
  bool recording = false;
};

class LocalControlServer {
 public:
  static constexpr std::chrono::milliseconds kAcceptRetryDelay{200};
  static constexpr std::chrono::seconds kFrameReadLimit = StartingLocalControl::kFrameReadLimit;
  // Attached terminals, subscriptions and hook requests stay open, so this
  // is generous; it keeps the daemon well below the usual limit of 1,024
  // descriptors however many connections a client opens.
  static constexpr size_t kMaxConnections = 256;
  // A short request's client writes its frame at once.
  static constexpr std::chrono::seconds kKeptSlotFrameLimit{2};
  static constexpr std::string_view kTooManyConnections =
      "too many connections to the daemon's control socket; try again in a moment";
  static constexpr std::string_view kMalformedStopV2 = "malformed StopV2 request: ";
  static constexpr std::string_view kRestartBusy =
      "daemon busy \u2014 an eval, a launch in admission or a flow participant mid-round; use --when-idle or "
      "--force";
  static constexpr std::string_view kRestartStartFailed = "restart failed to start; the daemon will retry";
  static constexpr std::string_view kRestartForegroundOnly =
      "foreground daemon \u2014 exit and restart it manually";
  static constexpr std::string_view kRestartUnknown = "unknown restart result";
  // Followed by the refused payload, quoted.
  static constexpr std::string_view kRestartBadMode = "restart takes force, now, turn-boundary or when-idle, not ";
  static constexpr std::string_view kResumeLedgerFailed = "the resume ledger could not be written: ";

  struct Options {
    LocalControlIdentity identity;
    // The server's own rows are added to these; the others come filled.
    ControlRoutes routes;
  };

  // `starting`, when given, is the responder whose socket is taken over;
  // `restart` answers restart requests and `resumer` agent resume requests.
  LocalControlServer(boost::asio::any_io_executor executor, LocalControlSocket& socket, StartingLocalControl* starting,
                     Options options, IRestartRequests& restart, IAgentResumer& resumer, Logger logger,
                     const Clock& clock = SystemClock());
  ~LocalControlServer();
  LocalControlServer(const LocalControlServer&) = delete;
  LocalControlServer& operator=(const LocalControlServer&) = delete;

  // The accept loop: takes the socket over and serves connections until
  // `stopping` is cancelled; then closes the socket and deletes its file.
  boost::asio::awaitable<void> RunAsync(CancelToken stopping);
  // Cancels the connections still served and waits until they ended.
  boost::asio::awaitable<void> StopAsync();

  // Routes one request frame; reentrant (the start-up responder calls it for
  // the connections it held).
  boost::asio::awaitable<void> DispatchAsync(LocalFrame frame, std::shared_ptr<ControlConnection> connection,
                                             CancelToken token);
  ControlDispatch Dispatcher();

  HelloReplyDto HelloReply() const;
  // Table rows, the server's own included.
  size_t Routes() const { return routes_.Size(); }
  // Connections the accept loop serves now.
  size_t Connections() const { return connections_; }

 private:
  boost::asio::awaitable<void> AcceptLoop(int listener, CancelToken stopping);
  // The connection in the slot kept past the cap.
  struct KeptSlot;
  // `kept`: the connection holds the kept slot; none for a slot of the cap.
  boost::asio::awaitable<void> HandleConnectionAsync(std::shared_ptr<ControlConnection> connection,
                                                     CancelToken token, std::shared_ptr<KeptSlot> kept);
  boost::asio::awaitable<void> HandleHelloAsync(std::string text, std::shared_ptr<ControlConnection> connection);
  boost::asio::awaitable<void> HandleRestartAsync(std::string text, std::shared_ptr<ControlConnection> connection);
  boost::asio::awaitable<void> HandleAgentResumeAsync(std::string text,
                                                      std::shared_ptr<ControlConnection> connection);

  boost::asio::any_io_executor executor_;
  LocalControlSocket& socket_;
  StartingLocalControl* starting_;
  LocalControlIdentity identity_;
  ControlRoutes routes_;
  IRestartRequests& restart_;
  IAgentResumer& resumer_;
  Logger logger_;
  const Clock& clock_;
  size_t connections_ = 0;
  std::shared_ptr<KeptSlot> kept_;
  TaskScope tasks_;
};

}  // namespace drav
