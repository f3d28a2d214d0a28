#pragma once

// The daemon's connection to the server, as the start-up and teardown see
// it. The hub link proper replaces the placeholder below.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"

namespace drav {

class IServerConnection {
 public:
  virtual ~IServerConnection() = default;
  // Completes once connected; an error with the reason "cancelled" when
  // `stopping` is cancelled first, or the connect failure.
  virtual boost::asio::awaitable<Result<void>> ConnectAsync(CancelToken stopping) = 0;
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
  // Called on the loop when the server answers that another daemon is
  // connected under this name.
  void OnNameInUse(std::function<void()> handler) { name_in_use_ = std::move(handler); }

 protected:
  void RaiseNameInUse() {
    if (name_in_use_) name_in_use_();
  }

 private:
  std::function<void()> name_in_use_;
};

// A test double of the server connection that makes the server refuse the
// daemon's name, when a debug build's DRAV_TEST_NAME_IN_USE asks for it:
// "during-connect" raises the refusal and fails the connect;
// "after-connect" connects and raises it afterwards. None otherwise, and
// always none in release builds, which do not carry the double. It goes
// once the test server scripts the refusal.
std::shared_ptr<IServerConnection> NameInUseTestDouble();

}  // namespace drav
