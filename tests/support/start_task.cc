/*
 * Hands a valueless coroutine to Asio and turns its end, normal or thrown, into one call of the
 * caller's callback.
 */
#include "tests/support/start_task.h"

#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

namespace drav::testing_support {

void StartTask(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
               std::function<void(std::exception_ptr)> done, boost::asio::cancellation_slot slot) {
  // co_spawn takes the task's cancellation slot from its completion handler, so without this
  // binding an emitted signal would never reach the task. `done` must hold a callable, since it is
  // called unchecked.
  boost::asio::co_spawn(executor, std::move(task),
                        boost::asio::bind_cancellation_slot(
                            slot, [done = std::move(done)](std::exception_ptr failure) { done(failure); }));
}

}  // namespace drav::testing_support
