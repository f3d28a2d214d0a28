#include "core/async/delay.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drav {

namespace asio = boost::asio;

asio::awaitable<bool> Delay(std::chrono::steady_clock::duration duration, CancelToken cancel) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (cancel.IsCancelled() || state.cancelled() != asio::cancellation_type::none) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  bool cancelled = false;
  CancelRegistration registration = cancel.OnCancel([&timer, &cancelled] {
    cancelled = true;
    timer.cancel();
  });
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && !cancelled;
}

}  // namespace drav
