#pragma once

// The spool drain's step for session ends that Codex and Muse hooks handed
// over: requests nobody claimed within 300 s go into the hook spool, so that
// the same tick delivers them.

#include <optional>
#include <string>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/fs/atomic_write.h"
#include "core/logging/log.h"
#include "core/recording/agent_session_notes.h"
#include "core/recording/hook_spool.h"
#include "core/recording/watcher_paths.h"
#include "core/store/daemon_store.h"
#include "daemon/recording/spool_drain_seams.h"

namespace drav {

class HandedSessionEndStep final : public IParkedEndStep {
 public:
  static constexpr LogMessage kLogSpooled{23102, LogLevel::kDebug, "HandedEndsSpooled",
                                          "Moved {Count} handed session end(s) into the hook spool"};

  // `clock`, `store` and `writes` outlive the step.
  HandedSessionEndStep(const Clock& clock, ConfigRoot root, std::string server_url, const DaemonStore& store,
                       AtomicWriteCalls& writes, Logger logger);

  boost::asio::awaitable<Result<void>> SpoolDueAsync(CancelToken cancel) override;

 private:
  const Clock& clock_;
  ConfigRoot root_;
  std::optional<std::string> server_url_;
  const DaemonStore& store_;
  AtomicWriteCalls& writes_;
  WatcherPaths watchers_;
  HookSpool spool_;
  AgentSessionNotes notes_;
  Logger logger_;
};

}  // namespace drav
