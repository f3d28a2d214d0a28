#pragma once

// The drain loop's workspace session end: this server's span store, over
// the composition's git runner, closing a session's spans within 3 s into
// this server's workspace spool.

#include <chrono>
#include <string>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/git/git_runner.h"
#include "core/workspace/workspace_git.h"
#include "core/workspace/workspace_snapshotter.h"
#include "core/workspace/workspace_span_store.h"
#include "core/workspace/workspace_spool.h"
#include "daemon/recording/spool_drain_seams.h"

namespace drav {

class WorkspaceSessionEnd final : public IWorkspaceSessionEnd {
 public:
  static constexpr std::chrono::seconds kBudget{3};

  // `git`, `clock` and `writes` (the spool's) outlive the object.
  WorkspaceSessionEnd(GitRunner& git, const Clock& clock, const ConfigRoot& root, const std::string& server_url,
                      AtomicWriteCalls& writes)
      : git_(git),
        snapshotter_(git_),
        spool_(root, server_url, clock, writes),
        store_(WorkspaceSpanStore::SpansRoot(root, server_url), spool_, snapshotter_, clock) {}

  boost::asio::awaitable<bool> EndSessionAsync(std::string session_id, WorkspaceRunCutoff cutoff) override {
    co_await store_.EndSessionAsync(session_id, kBudget, cutoff);
    co_return !store_.Holds(session_id, cutoff);
  }

 private:
  WorkspaceGit git_;
  WorkspaceSnapshotter snapshotter_;
  WorkspaceSpool spool_;
  WorkspaceSpanStore store_;
};

}  // namespace drav
