#pragma once

// A loop thread for driving hub clients from tests.

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "core/async/thread_pool.h"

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

  // Runs `make()`'s awaitable on the loop and waits for its result.
  template <typename MakeAwaitable>
  auto Run(MakeAwaitable make) {
    auto future = boost::asio::co_spawn(io_, make(), boost::asio::use_future);
    if (future.wait_for(kHubTestDeadline) != std::future_status::ready) throw std::runtime_error("loop deadline");
    return future.get();
  }

  // Runs `fn` on the loop and waits.
  template <typename Fn>
  void Do(Fn fn) {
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
