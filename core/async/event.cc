#include "core/async/event.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drav {

namespace asio = boost::asio;

Event::Event(asio::any_io_executor executor) : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

void Event::Set() {
  set_ = true;
  timer_.cancel();
}

asio::awaitable<bool> Event::Wait(CancelToken cancel) {
  bool cancelled = cancel.IsCancelled();
  CancelRegistration registration = cancel.OnCancel([this, &cancelled] {
    cancelled = true;
    timer_.cancel();
  });
  while (!set_ && !cancelled) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return set_;
}

}  // namespace drav
