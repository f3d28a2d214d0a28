#pragma once

// The daemon's connection to the server, as the start-up and teardown see
// it, and the observers of its link.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "daemon/hub/server_request_answerers.h"

namespace drav {

// What happens to the hub link. Raised on the loop; an observer follows the
// events it overrides, and one that throws is logged.
class IHubLinkObserver {
 public:
  virtual ~IHubLinkObserver() = default;
  // The connection is lost (reconnecting or closed).
  virtual void ConnectionLost() {}
  // A registration completed.
  virtual void Registered() {}
  // The sign-in identity differs from the previous connection's.
  virtual void SignInChanged() {}
  // The server answered that another daemon is connected under this name.
  virtual void NameInUse() {}
};

class IServerConnection {
 public:
  virtual ~IServerConnection() = default;
  // Completes once connected; an error with the reason "cancelled" when
  // `stopping` is cancelled first, or the connect failure. The server's
  // requests are answered by `answerers` from the first call on.
  virtual boost::asio::awaitable<Result<void>> ConnectAsync(CancelToken stopping, ServerRequestAnswerers answerers) = 0;
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
  // Held weakly: an observer that is gone is skipped.
  void Observe(std::weak_ptr<IHubLinkObserver> observer) { observers_.push_back(std::move(observer)); }

 protected:
  // The observers still alive, in the order they were added.
  std::vector<std::shared_ptr<IHubLinkObserver>> LiveObservers() const {
    std::vector<std::shared_ptr<IHubLinkObserver>> live;
    for (const auto& observer : observers_) {
      if (auto held = observer.lock()) live.push_back(std::move(held));
    }
    return live;
  }

 private:
  std::vector<std::weak_ptr<IHubLinkObserver>> observers_;
};

}  // namespace drav
