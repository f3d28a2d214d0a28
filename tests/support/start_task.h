#pragma once

// Starting a test's coroutine with a completion of the test's own.
//
// Asio's spawning machinery is a coroutine of its own for every awaited type
// and completion handler it meets, which an instrumented build compiles in
// every test batch again. Here it is compiled once, for tasks without a
// value and one kind of completion: a task with a value reaches it through
// StoreResult (core/async/spawn.h), whose coroutine is a fraction of the size.

#include <exception>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace drav::testing_support {

// Starts `task` on `executor`; when it ends, `done` runs on the loop with the
// exception that escaped it (null when none). `slot`, when connected,
// delivers cancellation to the task.
void StartTask(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
               std::function<void(std::exception_ptr)> done, boost::asio::cancellation_slot slot = {});

}  // namespace drav::testing_support
