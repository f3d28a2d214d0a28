#include "daemon/hub/server_connection_interface.h"

#ifndef NDEBUG
#include <chrono>
#include <cstdlib>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "core/async/clock.h"
#include "core/async/spawn.h"
#endif

namespace drav {

#ifdef NDEBUG

std::shared_ptr<IServerConnection> NameInUseTestDouble() { return nullptr; }

#else

namespace {

enum class TestRefusal { kNone, kDuringConnect, kAfterConnect };

TestRefusal ReadTestRefusal() {
  const char* value = std::getenv("DRAV_TEST_NAME_IN_USE");
  const std::string_view text = value ? value : "";
  if (text == "during-connect") return TestRefusal::kDuringConnect;
  if (text == "after-connect") return TestRefusal::kAfterConnect;
  return TestRefusal::kNone;
}

class NameInUseServerConnection final : public IServerConnection,
                                        public std::enable_shared_from_this<NameInUseServerConnection> {
 public:
  explicit NameInUseServerConnection(TestRefusal refusal) : refusal_(refusal) {}

  boost::asio::awaitable<Result<void>> ConnectAsync(CancelToken stopping) override {
    if (refusal_ == TestRefusal::kDuringConnect) {
      RaiseNameInUse();
      co_return Error::Make("name_in_use", "the server refused the daemon's name");
    }
    Spawn(co_await boost::asio::this_coro::executor, "name-in-use refusal", RefuseLater(shared_from_this(), stopping));
    co_return Result<void>();
  }

  boost::asio::awaitable<void> DisposeAsync() override { co_return; }

 private:
  static boost::asio::awaitable<void> RefuseLater(std::shared_ptr<NameInUseServerConnection> self,
                                                  CancelToken stopping) {
    if (co_await SystemClock().Wait(std::chrono::milliseconds(200), stopping)) self->RaiseNameInUse();
  }

  TestRefusal refusal_;
};

}  // namespace

std::shared_ptr<IServerConnection> NameInUseTestDouble() {
  const TestRefusal refusal = ReadTestRefusal();
  if (refusal == TestRefusal::kNone) return nullptr;
  return std::make_shared<NameInUseServerConnection>(refusal);
}

#endif

}  // namespace drav
