/*
 * Enters the keyed gate with a token that carries both the time limit and the caller's cancel.
 */
#include "core/recording/journal_path_locks.h"

#include "core/fs/path_text.h"

namespace drav {

std::string JournalPathLocks::KeyOf(std::string_view path) { return FullPath(path); }

boost::asio::awaitable<Result<std::optional<JournalPathLocks::Lease>>> JournalPathLocks::AcquireAsync(
    std::string path, std::chrono::nanoseconds wait, CancelToken cancel) {
  TimeLimit limit = co_await TimeLimit::Start(clock_, wait, cancel);
  Result<Lease> entered = co_await gate_.EnterAsync(KeyOf(path), limit.Token());
  if (entered) co_return std::optional<Lease>(std::move(*entered));
  // Running out of time is an ordinary answer, an empty optional; other failures stay errors.
  if (limit.Expired()) co_return std::optional<Lease>();
  co_return entered.error();
}

}  // namespace drav
