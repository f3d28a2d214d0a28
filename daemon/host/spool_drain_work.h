#pragma once

// The orchestrator's spool-drain tick: the daemon's one spool drain loop,
// with the handed session ends' step, the daemon's Cursor markers, the CLI hand-off that starts a what's-done summary
// the server asks for, the Copilot span closes and parked ends (which also
// watch every hook post), and the workspace spool with its span closing.

#include <memory>
#include <string>

#include "core/base/shared.h"
#include "core/fs/atomic_write.h"
#include "core/http/brindaval_server.h"
#include "core/store/daemon_store.h"
#include "daemon/host/workspace_session_end.h"
#include "daemon/host/workspace_spool_drain.h"
#include "daemon/orchestrator/orchestrator_link.h"
#include "daemon/recording/copilot/copilot_pending_end.h"
#include "daemon/recording/copilot/copilot_span_close.h"
#include "daemon/recording/handed_session_end_step.h"
#include "daemon/recording/spool_drain_loop.h"

namespace drav {

class SpoolDrainWork final : public IPeriodicWork {
 public:
  // `store`, `whats_done`, `git` and `cursor_markers` outlive the work.
  SpoolDrainWork(const Clock& clock, ConfigRoot root, std::string server_url, Shared<IBrindavalHttpClient> http,
                 TranscriptRoots roots, const DaemonStore& store, IWhatsDoneGenerator& whats_done, GitRunner& git,
                 const CursorMarkers& cursor_markers)
      : http_(std::move(http)),
        whats_done_(whats_done),
        handed_session_ends_(clock, root, server_url, store, SystemAtomicWriteCalls(),
                             LoggerFactory::Instance().CreateLogger("drav.Recording.HandedSessionEnds")),
        cursor_(cursor_markers),
        workspace_(clock, root, server_url, SystemAtomicWriteCalls()),
        workspace_ends_(git, clock, root, server_url, SystemAtomicWriteCalls()),
        copilot_span_closes_(clock, root, server_url, workspace_ends_, SystemAtomicWriteCalls()),
        copilot_pending_ends_(clock, root, server_url, copilot_span_closes_, SystemAtomicWriteCalls()),
        loop_(clock, std::move(root), std::move(server_url), *http_,
              ParkedEndSteps{handed_session_ends_, copilot_span_closes_, copilot_pending_ends_}, cursor_,
              copilot_pending_ends_, whats_done, workspace_, std::move(roots), SystemAtomicWriteCalls(),
              LoggerFactory::Instance().CreateLogger("drav.Recording.SpoolDrain")) {}

  boost::asio::awaitable<void> TickAsync(CancelToken cancel) override { return loop_.TickAsync(std::move(cancel)); }
  const IWhatsDoneGenerator& WhatsDone() const { return whats_done_; }
  IWorkspaceSessionEnd& WorkspaceSessionEnds() { return workspace_ends_; }

 private:
  Shared<IBrindavalHttpClient> http_;
  IWhatsDoneGenerator& whats_done_;
  HandedSessionEndStep handed_session_ends_;
  CursorSpoolMarkers cursor_;
  WorkspaceSpoolDrain workspace_;
  WorkspaceSessionEnd workspace_ends_;
  CopilotSpanClose copilot_span_closes_;
  CopilotPendingEnd copilot_pending_ends_;
  SpoolDrainLoop loop_;
};

}  // namespace drav
