#pragma once

// A loop thread for driving hub clients from tests.

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/spawn.h"
#include "core/async/thread_pool.h"
#include "tests/support/start_task.h"

namespace drav::testing_support {

inline constexpr std::chrono::seconds kHubTestDeadline{20};

class LoopThread {
 public:
  LoopThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~LoopThread() {
    work_.reset();
    // Pool work a test left running hands its result back to this loop:
    // the loop runs until that is done, so no hand-back reaches a loop
    // already gone.
    WaitForPoolIdle(kHubTestDeadline);
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Starts `task` on the loop; the future answers its result.
  template <typename T>
  std::future<T> Start(boost::asio::awaitable<T> task) {
    // Shared with the completion: a task the test stopped waiting for
    // finishes into this, not into a frame that has returned.
    struct Outcome {
      std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
      std::promise<T> result;
    };
    auto outcome = std::make_shared<Outcome>();
    auto future = outcome->result.get_future();
    auto complete = [outcome](std::exception_ptr failure) {
      if (failure) {
        outcome->result.set_exception(failure);
      } else if constexpr (std::is_void_v<T>) {
        outcome->result.set_value();
      } else {
        outcome->result.set_value(std::move(*outcome->value));
      }
    };
    if constexpr (std::is_void_v<T>) {
      StartTask(io_.get_executor(), std::move(task), std::move(complete));
    } else {
      StartTask(io_.get_executor(), StoreResult(std::move(task), outcome->value), std::move(complete));
    }
    return future;
  }

  // Runs `make()`'s awaitable on the loop and waits for its result.
  template <typename MakeAwaitable>
  auto Run(MakeAwaitable make) {
    auto future = Start(make());
    if (future.wait_for(kHubTestDeadline) != std::future_status::ready) throw std::runtime_error("loop deadline");
    return future.get();
  }

  // Runs `fn` on the loop and waits.
  void Do(const std::function<void()>& fn) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace drav::testing_support
