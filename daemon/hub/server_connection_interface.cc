#include "daemon/hub/server_connection_interface.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/delay.h"

namespace drav {
namespace {

enum class TestRefusal { kNone, kDuringConnect, kAfterConnect };

TestRefusal ReadTestRefusal() {
#ifdef NDEBUG
  return TestRefusal::kNone;
#else
  const char* value = std::getenv("DRAV_TEST_NAME_IN_USE");
  const std::string_view text = value ? value : "";
  if (text == "during-connect") return TestRefusal::kDuringConnect;
  if (text == "after-connect") return TestRefusal::kAfterConnect;
  return TestRefusal::kNone;
#endif
}

class PlaceholderServerConnection final : public IServerConnection,
                                          public std::enable_shared_from_this<PlaceholderServerConnection> {
 public:
  boost::asio::awaitable<void> ConnectAsync(CancelToken stopping) override {
    switch (ReadTestRefusal()) {
      case TestRefusal::kDuringConnect:
        RaiseNameInUse();
        throw std::runtime_error("the server refused the daemon's name");
      case TestRefusal::kAfterConnect:
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, RefuseLater(shared_from_this(), stopping),
                              boost::asio::detached);
        co_return;
      case TestRefusal::kNone:
        break;
    }
    while (co_await Delay(std::chrono::hours(24), stopping)) {
    }
    throw OperationCancelled();
  }

  boost::asio::awaitable<void> DisposeAsync() override { co_return; }

 private:
  static boost::asio::awaitable<void> RefuseLater(std::shared_ptr<PlaceholderServerConnection> self,
                                                  CancelToken stopping) {
    if (co_await Delay(std::chrono::milliseconds(200), stopping)) self->RaiseNameInUse();
  }
};

}  // namespace

bool NameInUseTestDoubleRequested() { return ReadTestRefusal() != TestRefusal::kNone; }

std::shared_ptr<IServerConnection> MakePlaceholderServerConnection() {
  return std::make_shared<PlaceholderServerConnection>();
}

}  // namespace drav
