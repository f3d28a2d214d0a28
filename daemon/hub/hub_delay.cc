#include "daemon/hub/hub_delay.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace drav {

namespace asio = boost::asio;

asio::awaitable<bool> HubDelay(std::shared_ptr<signalr::HubTime> time, std::chrono::nanoseconds duration,
                               CancelToken cancel) {
  if (cancel.IsCancelled()) co_return false;
  const auto deadline = time->Now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  asio::cancellation_signal signal;
  const CancelRegistration registration =
      cancel.OnCancel([&signal] { signal.emit(asio::cancellation_type::terminal); });
  const auto executor = co_await asio::this_coro::executor;
  try {
    co_await asio::co_spawn(executor, time->WaitUntil(deadline),
                            asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
  } catch (const boost::system::system_error&) {
    co_return false;
  }
  co_return !cancel.IsCancelled();
}

}  // namespace drav
