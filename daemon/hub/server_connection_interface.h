#pragma once

// The daemon's connection to the server, as the start-up and teardown see
// it.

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

}  // namespace drav
