#pragma once

// The daemon's connection to the server, as the start-up and teardown see
// it. The hub link proper replaces the placeholder below.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"

namespace drav {

// Thrown by an await that `stopping` cancelled.
struct OperationCancelled : std::runtime_error {
  OperationCancelled() : std::runtime_error("the operation was cancelled") {}
};

class IServerConnection {
 public:
  virtual ~IServerConnection() = default;
  // Completes once connected; throws OperationCancelled when `stopping` is
  // cancelled first, or the connect failure.
  virtual boost::asio::awaitable<void> ConnectAsync(CancelToken stopping) = 0;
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

// A test double of the server connection: never connects, waits until
// cancelled. Debug builds honour DRAV_TEST_NAME_IN_USE so that tests can
// make the server refuse the name: "during-connect" raises the refusal and
// fails the connect; "after-connect" connects and raises it afterwards.
std::shared_ptr<IServerConnection> MakePlaceholderServerConnection();

// True in debug builds when DRAV_TEST_NAME_IN_USE asks for the test double.
bool NameInUseTestDoubleRequested();

}  // namespace drav
