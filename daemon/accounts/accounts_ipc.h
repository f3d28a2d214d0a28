#pragma once

// The accounts subscription of the control socket: the current accounts
// snapshot as an AccountsSnapshot frame at once (when there is one) and
// again after each change, until the client hangs up or the daemon stops.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "daemon/accounts/accounts_publisher.h"

namespace drav {

struct ControlConnection;

class AccountsIpc {
 public:
  explicit AccountsIpc(const AccountsPublisher& publisher) : publisher_(publisher) {}

  boost::asio::awaitable<void> HandleSubscribeAsync(std::shared_ptr<ControlConnection> connection, CancelToken token);

 private:
  const AccountsPublisher& publisher_;
};

}  // namespace drav
