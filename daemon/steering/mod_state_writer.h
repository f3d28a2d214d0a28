#pragma once

// How the steering registry's state leaves it: snapshots of the tables and
// the report queue written to the state file one at a time, on the pool, the
// newest snapshot waiting for the write in progress and answering for the
// snapshots it superseded; and the status notifier's pulse when what the
// status shows changed. Save never waits; TrySaveAsync answers whether the
// snapshot (or a later one) reached the disk. Loop-only; the state, the
// queue and the task scope must outlive it.

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/completion.h"
#include "core/async/spawn.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/steering/mod_attachment_state.h"
#include "daemon/steering/mod_attachment_store.h"
#include "daemon/steering/mod_report_queue.h"

namespace drav {

class ModStateWriter {
 public:
  // `status`: none when nothing shows the attachments.
  ModStateWriter(boost::asio::any_io_executor executor, ModAttachmentStore store, TaskScope& tasks,
                 const ModAttachmentState& state, const ModReportQueue& queue,
                 std::shared_ptr<DaemonStatusNotifier> status);

  // The state file as the last run left it.
  ModAttachmentFile Load() { return store_.Load(); }
  void Save();
  // Completes with the outcome of the latest Save.
  Completion<bool> LastSave() const { return *last_save_; }
  boost::asio::awaitable<bool> TrySaveAsync();
  void Pulse();

 private:
  boost::asio::awaitable<void> WriteLoopAsync();

  struct PendingWrite {
    ModAttachmentFile file;
    std::vector<Completion<bool>> waiters;
  };

  const boost::asio::any_io_executor executor_;
  ModAttachmentStore store_;
  TaskScope& tasks_;
  const ModAttachmentState& state_;
  const ModReportQueue& queue_;
  const std::shared_ptr<DaemonStatusNotifier> status_;
  std::optional<PendingWrite> pending_write_;
  std::optional<Completion<bool>> last_save_;
  bool writing_ = false;
};

}  // namespace drav
