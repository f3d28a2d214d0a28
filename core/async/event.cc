#include "core/async/event.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drav {

namespace asio = boost::asio;

Event::Event(asio::any_io_executor executor)
    : executor_(executor), timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

void Event::Set() {
  set_ = true;
  timer_.cancel();
}

void Event::SetFromAnyThread(const std::shared_ptr<Event>& event) {
  asio::post(event->executor_, [event] { event->Set(); });
}

asio::awaitable<bool> Event::Wait(CancelToken cancel, AsioCancellation asio_cancellation) {
  const bool ends_on_asio_cancel = asio_cancellation == AsioCancellation::kEndsWait;
  bool cancelled = cancel.IsCancelled();
  CancelRegistration registration = cancel.OnCancel([this, &cancelled] {
    cancelled = true;
    timer_.cancel();
  });
  // A wait that ignores Asio cancellation must not throw at its co_await in a
  // coroutine whose cancellation was already delivered; the caller's setting
  // is put back before returning.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  if (!ends_on_asio_cancel) co_await asio::this_coro::throw_if_cancelled(false);
  while (!set_ && !cancelled) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (ends_on_asio_cancel && state.cancelled() != asio::cancellation_type::none) break;
    boost::system::error_code ec;
    if (ends_on_asio_cancel) {
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } else {
      // Bound to a slot of its own, so the coroutine's cancellation does not
      // reach the timer.
      asio::cancellation_signal unused;
      co_await timer_.async_wait(
          asio::bind_cancellation_slot(unused.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    }
  }
  if (!ends_on_asio_cancel) co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  co_return set_;
}

}  // namespace drav
