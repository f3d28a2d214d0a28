#pragma once

// The drain loop's workspace change spool: this server's spool, drained
// last in a tick when files are pending and the route is not paused, within
// 3 s; the changes of a session whose recording a person disabled are
// dropped unsent.

#include <chrono>
#include <string>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/workspace/workspace_spool.h"
#include "daemon/recording/spool_drain_seams.h"

namespace drav {

class WorkspaceSpoolDrain final : public IWorkspaceSpoolDrain {
 public:
  static constexpr std::chrono::seconds kBudget{3};

  // `clock` and `writes` (the spool's) outlive the object.
  WorkspaceSpoolDrain(const Clock& clock, ConfigRoot root, std::string server_url, AtomicWriteCalls& writes)
      : root_(std::move(root)), server_url_(std::move(server_url)), spool_(root_, server_url_, clock, writes) {}

  boost::asio::awaitable<Result<void>> DrainIfDueAsync(HttpClient client, CancelToken cancel) override;

 private:
  ConfigRoot root_;
  std::string server_url_;
  WorkspaceSpool spool_;
};

}  // namespace drav
