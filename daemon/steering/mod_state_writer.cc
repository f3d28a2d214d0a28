#include "daemon/steering/mod_state_writer.h"

#include <utility>

#include "core/async/thread_pool.h"

namespace drav {

namespace asio = boost::asio;

ModStateWriter::ModStateWriter(asio::any_io_executor executor, ModAttachmentStore store, TaskScope& tasks,
                               const ModAttachmentState& state, const ModReportQueue& queue,
                               std::shared_ptr<DaemonStatusNotifier> status)
    : executor_(std::move(executor)),
      store_(std::move(store)),
      tasks_(tasks),
      state_(state),
      queue_(queue),
      status_(std::move(status)) {}

void ModStateWriter::Save() {
  // Superseded by a later snapshot before its turn, a snapshot is never
  // written: the later one carries everything it held.
  Completion<bool> done(executor_);
  if (!pending_write_) pending_write_.emplace();
  pending_write_->file = state_.Snapshot(queue_);
  pending_write_->waiters.push_back(done);
  last_save_ = done;
  if (!writing_) {
    writing_ = true;
    tasks_.Spawn("steering state write", WriteLoopAsync());
  }
}

asio::awaitable<bool> ModStateWriter::TrySaveAsync() {
  Save();
  Completion<bool> done = *last_save_;
  Result<bool> written = co_await done.Wait();
  co_return written&&* written;
}

void ModStateWriter::Pulse() {
  if (status_) status_->Pulse();
}

asio::awaitable<void> ModStateWriter::WriteLoopAsync() {
  while (pending_write_) {
    PendingWrite write = std::move(*pending_write_);
    pending_write_.reset();
    const bool written =
        co_await RunOnPool([&store = store_, file = std::move(write.file)] { return store.TrySave(file); });
    for (const Completion<bool>& waiter : write.waiters) waiter.TrySet(written);
  }
  writing_ = false;
}

}  // namespace drav
