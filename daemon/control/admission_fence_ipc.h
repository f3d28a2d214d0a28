#pragma once

// The fence exchange of the control socket: a connection whose first frame
// is AdmissionFenceAcquire takes the daemon's admission fence and, once it
// holds it, commits or aborts it with further frames. Every frame gets one
// acknowledgement carrying the daemon's pid and instance id. The hold is
// given up whenever the exchange ends (hang-up, error, cancellation); a
// commit stays for its lease.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/shared.h"
#include "core/control/fence_messages.h"
#include "core/logging/log.h"
#include "daemon/control/admission_fence.h"

namespace drav {

struct ControlConnection;

// Work the fence does not count (the orchestrator's agents, prepared
// evaluations). Busy runs under the fence's lock and must not call the fence.
class IUncountedWork {
 public:
  virtual ~IUncountedWork() = default;
  virtual bool Busy() const = 0;
};

class AdmissionFenceIpc {
 public:
  AdmissionFenceIpc(std::string daemon_name, std::string instance_id, AdmissionFence& fence,
                    Shared<const IUncountedWork> work, Logger logger);

  // Serves the connection from its acquire frame's text until it is done
  // with the fence.
  boost::asio::awaitable<void> HandleAcquireAsync(std::string text, std::shared_ptr<ControlConnection> connection,
                                                  CancelToken token);

  AdmissionFenceAckDto Ack(std::string_view state) const;
  AdmissionFenceAckDto Refuse(std::string_view reason) const;

 private:
  boost::asio::awaitable<void> ServeHoldAsync(AdmissionFence::Hold& hold, ControlConnection& connection);

  std::string daemon_name_;
  std::string instance_id_;
  AdmissionFence& fence_;
  Shared<const IUncountedWork> work_;
  Logger logger_;
};

}  // namespace drav
