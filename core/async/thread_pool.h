#pragma once

// The one shared worker pool for CPU-heavy or blocking work (redaction,
// hashing, large reads, git reading), and the way back to the event loop.
//
//   auto digest = co_await RunOnPool([bytes = std::move(bytes)] { return Sha256(bytes); });
//
// Work on the pool touches only its inputs; the awaiting coroutine resumes on
// its own executor, so loop code needs no locks. An exception thrown by the
// work is rethrown at the co_await.

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace drav {

// The process-wide pool, created on first use with one thread per core (at
// least two). It lives until the process exits.
boost::asio::thread_pool& SharedThreadPool();

// True once no pool work is running or waiting to hand its result back to
// its loop, false when `limit` passed first. A loop must not be destroyed
// while work it awaits is in flight: the work's last step posts to it.
bool WaitForPoolIdle(std::chrono::milliseconds limit);

namespace async_detail {
// Runs `work` on the shared pool and resumes the caller on its executor once
// it returned or threw. The caller keeps `work`'s captures alive meanwhile.
boost::asio::awaitable<void> RunOnPoolErased(std::function<void()> work);
}  // namespace async_detail

template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> RunOnPool(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    std::function<void()> work = [&fn] { fn(); };
    co_await async_detail::RunOnPoolErased(std::move(work));
  } else {
    std::optional<R> out;
    std::function<void()> work = [&fn, &out] { out.emplace(fn()); };
    co_await async_detail::RunOnPoolErased(std::move(work));
    co_return std::move(*out);
  }
}

}  // namespace drav
