#pragma once

// One `codex app-server` child at a time and the JSON-RPC connection on its
// standard streams. SpawnAndInitializeAsync starts a child (with a config
// override for the hook-trust restart), runs its read loop, subscribes the
// thread's notification subscriber and says "initialize"; TeardownAsync
// retires it on purpose, so that the end of its read loop signals nothing.
// Any other end of the read loop is told to the end observer. Requests are
// repeated with a growing wait while the child answers -32001 (overloaded).
//
// Relies on: the children factory, the activity clock (launch stages), the
// injected clock for every wait, and the subscriber, request handler and end
// observer, which must outlive the link. Loop-only; StopAsync before
// destroying it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/spawn.h"
#include "core/base/error.h"
#include "core/json/values.h"
#include "core/logging/log.h"
#include "daemon/acp/runtime/acp_activity.h"
#include "daemon/vendors/codex/codex_app_server_connection.h"
#include "daemon/vendors/codex/codex_app_server_launch.h"

namespace drav {

// A request on the current child, answered with its result or its error.
class ICodexAppServerRequests {
 public:
  virtual ~ICodexAppServerRequests() = default;
  virtual boost::asio::awaitable<Result<json::JsonElement>> RequestAsync(std::string method, json::JsonElement params,
                                                                         CancelToken cancel) = 0;
};

// Told when a child's connection ended without being torn down on purpose.
class ICodexConnectionEndObserver {
 public:
  virtual ~ICodexConnectionEndObserver() = default;
  virtual void OnConnectionEnded() = 0;
};

struct CodexAppServerLinkOptions {
  // The version "initialize" names as the client's.
  std::string client_version;
  // False: "initialize" opts out of the delta notifications.
  bool emits_transcript = true;
  // DRAV_ACP_DEBUG_FRAMES.
  bool debug_frames = false;
};

class CodexAppServerLink final {
 public:
  static constexpr int kMaxRequestAttempts = 6;
  static constexpr std::chrono::seconds kTeardownWait{5};
  // The wait before attempt `attempt` + 1 after a -32001 answer.
  static std::chrono::milliseconds OverloadBackoff(int attempt);

  CodexAppServerLink(boost::asio::any_io_executor executor, ICodexAppServerChildren& children, IAcpActivity& activity,
                     const Clock& clock, Logger logger, CodexAppServerLinkOptions options,
                     ICodexNotificationSubscriber& notifications, ICodexServerRequestHandler& server_requests,
                     ICodexConnectionEndObserver& ended, CancelToken lifetime);
  CodexAppServerLink(const CodexAppServerLink&) = delete;
  CodexAppServerLink& operator=(const CodexAppServerLink&) = delete;
  ~CodexAppServerLink();

  // Starts a child and says "initialize" to it.
  boost::asio::awaitable<Result<void>> SpawnAndInitializeAsync(std::optional<std::string> config_override,
                                                               CancelToken cancel);
  // On the current child; fails without one.
  boost::asio::awaitable<Result<json::JsonElement>> RequestAsync(std::string method, json::JsonElement params,
                                                                 CancelToken cancel);
  // Retires the current child: its connection is disposed and the child
  // with it, after at most kTeardownWait for its read loop to end.
  boost::asio::awaitable<void> TeardownAsync();
  // Ends the read loops still running.
  boost::asio::awaitable<void> StopAsync();

  // The current child's connection; none before the first child and after
  // the teardown.
  std::shared_ptr<CodexAppServerConnection> Connection() const;
  int Pid() const;
  bool HasExited() const;
  std::optional<int> ExitCode() const;
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit);
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> grace);
  int32_t ChildrenStarted() const { return children_started_; }

 private:
  struct Incarnation;

  boost::asio::awaitable<void> RunConnectionAsync(std::shared_ptr<Incarnation> incarnation);

  const boost::asio::any_io_executor executor_;
  ICodexAppServerChildren& children_;
  IAcpActivity& activity_;
  const Clock& clock_;
  Logger logger_;
  const CodexAppServerLinkOptions options_;
  ICodexNotificationSubscriber& notifications_;
  ICodexServerRequestHandler& server_requests_;
  ICodexConnectionEndObserver& ended_;
  const CancelToken lifetime_;

  std::shared_ptr<Incarnation> incarnation_;
  int32_t children_started_ = 0;
  // Last: its tasks use the members above.
  TaskScope tasks_;
};

}  // namespace drav
