#pragma once

// The steering socket "steering.sock": the door of the steering plug-in that
// runs inside the person's own terminal Claude Code sessions. HTTP/1.1 over
// a Unix-domain socket, one request per connection, POST only, at most 16
// connections at once, 10 s to read a request and 10 s to write its answer.
// The endpoint binds only when the steering switch asks; a binding whose
// socket file vanished is replaced, the old one finishing its connections
// in the background. Retiring a binding cancels its routes and drops their
// answers, except one that outlives the binding (a hand-over), which is
// written with its own 10 s. Loop-only.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "daemon/steering/steering_http.h"

namespace drav {

// The routes behind the socket, keyed by exact path.
class ISteeringRouteTable {
 public:
  virtual ~ISteeringRouteTable() = default;
  virtual bool Has(std::string_view path) const = 0;
  // An error (or an exception) is the route's fault: 500 "internal_error".
  virtual boost::asio::awaitable<Result<SteeringHttpResponse>> HandleAsync(SteeringHttpRequest request,
                                                                            CancelToken cancel) = 0;
};

class SteeringEndpoint {
 public:
  static constexpr size_t kMaxConnections = 16;
  static constexpr std::chrono::seconds kReadLimit{10};
  static constexpr std::chrono::seconds kWriteLimit{10};
  static constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

  static constexpr LogMessage kLogBound{1562176623, LogLevel::kInformation, "LogBound",
                                        "Steering socket listening at {Path}"};
  static constexpr LogMessage kLogUnbound{602434226, LogLevel::kInformation, "LogUnbound",
                                          "Steering socket at {Path} closed"};
  static constexpr LogMessage kLogSocketFileGone{2060210639, LogLevel::kWarning, "LogSocketFileGone",
                                                 "Steering socket file {Path} is gone; binding it again"};
  static constexpr LogMessage kLogBindFailed{1392872155, LogLevel::kWarning, "LogBindFailed",
                                             "Steering socket could not bind at {Path}: {Reason}"};
  static constexpr LogMessage kLogAcceptFailed{299849764, LogLevel::kWarning, "LogAcceptFailed",
                                               "Steering socket accept failed: {Error}"};
  static constexpr LogMessage kLogBusy{1977236044, LogLevel::kDebug, "LogBusy",
                                       "Steering connection dropped: {Max} already open"};
  static constexpr LogMessage kLogRefused{697706209, LogLevel::kDebug, "LogRefused",
                                          "Steering request refused with {Status} ({Code})"};
  static constexpr LogMessage kLogRouteFaulted{898198271, LogLevel::kWarning, "LogRouteFaulted",
                                               "Steering route {Path} faulted: {Error}"};
  static constexpr LogMessage kLogConnectionFaulted{2084328858, LogLevel::kWarning, "LogConnectionFaulted",
                                                    "Steering connection faulted: {Error}"};
  static constexpr LogMessage kLogForeignPeer{1562176624, LogLevel::kWarning, "LogForeignPeer",
                                              "Steering connection of uid {Uid} closed: only the daemon's user may steer"};

  // `routes` and `clock` must outlive the endpoint. Only peers whose uid is
  // `own_uid` are served (the daemon passes its effective uid).
  SteeringEndpoint(boost::asio::any_io_executor executor, std::string path, ISteeringRouteTable& routes,
                   const Clock& clock, Logger logger, uid_t own_uid);
  ~SteeringEndpoint();
  SteeringEndpoint(const SteeringEndpoint&) = delete;
  SteeringEndpoint& operator=(const SteeringEndpoint&) = delete;

  const std::string& Path() const { return path_; }
  bool IsBound() const { return binding_ != nullptr; }

  // Makes sure a binding exists: nothing to do while bound and the socket
  // file is there; a vanished file retires the binding and binds anew. The
  // error's message is the bind failure's reason.
  Result<void> TryBind();

  // Ends the binding and returns once it and every earlier binding have no
  // connection or route left.
  boost::asio::awaitable<void> UnbindAsync();

  // The busy answer, encoded once.
  static const std::string& BusyAnswer();

  struct Binding;  // internal

 private:
  boost::asio::awaitable<void> AcceptAsync(std::shared_ptr<Binding> binding);
  boost::asio::awaitable<void> ServeAsync(std::shared_ptr<Binding> binding,
                                          boost::asio::local::stream_protocol::socket client);
  boost::asio::awaitable<std::optional<SteeringHttpResponse>> AnswerAsync(
      boost::asio::local::stream_protocol::socket& client, CancelToken binding_token);
  // Closes the listener (its file goes while it is still the one bound) and
  // stops the binding's work in the background.
  void Retire(std::shared_ptr<Binding> binding);

  boost::asio::any_io_executor executor_;
  const std::string path_;
  ISteeringRouteTable& routes_;
  const Clock& clock_;
  Logger logger_;
  const uid_t own_uid_;
  std::shared_ptr<Binding> binding_;
  std::vector<std::shared_ptr<Binding>> retiring_;
  TaskScope retirements_;
};

}  // namespace drav
