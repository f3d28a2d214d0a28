#pragma once

// Running a batch of coroutines at once and waiting for every one of them.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace drav {

namespace await_all_detail {

// Starts every task on the awaiting coroutine's executor and resumes once
// all ended; then rethrows the failure of the first failed task, if any.
boost::asio::awaitable<void> AwaitAllErased(std::vector<boost::asio::awaitable<void>> tasks);

template <typename T>
boost::asio::awaitable<void> StoreResult(boost::asio::awaitable<T> task, std::shared_ptr<std::vector<T>> results,
                                         size_t index) {
  (*results)[index] = co_await std::move(task);
}

}  // namespace await_all_detail

// The results of `tasks` in their order. The wait ends only once every task
// ended, even when the awaiting coroutine is cancelled meanwhile (a task
// ends early through its own cancel token); then the first failure (in task
// order) is rethrown.
template <typename T>
boost::asio::awaitable<std::vector<T>> AwaitAll(std::vector<boost::asio::awaitable<T>> tasks) {
  auto results = std::make_shared<std::vector<T>>(tasks.size());
  std::vector<boost::asio::awaitable<void>> erased;
  erased.reserve(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    erased.push_back(await_all_detail::StoreResult(std::move(tasks[i]), results, i));
  }
  co_await await_all_detail::AwaitAllErased(std::move(erased));
  co_return std::move(*results);
}

// Tasks without results: resumes once every one ended, as above.
inline boost::asio::awaitable<void> AwaitAll(std::vector<boost::asio::awaitable<void>> tasks) {
  return await_all_detail::AwaitAllErased(std::move(tasks));
}

}  // namespace drav
