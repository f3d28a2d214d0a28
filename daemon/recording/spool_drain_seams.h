#pragma once

// What the spool drain needs of other subsystems: the parked session ends of
// other vendors (handed ends, Copilot span closes and pending ends), Cursor's
// quarantine and barrier markers, the Copilot bookkeeping around each hook
// post, the what's-done generator and the workspace change spool.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/config/config_root.h"
#include "core/http/http_handler.h"
#include "core/logging/log.h"
#include "core/recording/spool_partition.h"
#include "core/workspace/workspace_records.h"
#include "recording/cursor/cursor_rewrite_barrier.h"
#include "recording/vendor_markers.h"

namespace drav {

// One step of a tick that moves parked session ends into the hook spool, so
// that the same tick delivers them. A failure is logged by the tick, which
// goes on to delivery.
class IParkedEndStep {
 public:
  virtual ~IParkedEndStep() = default;
  virtual boost::asio::awaitable<Result<void>> SpoolDueAsync(CancelToken cancel) = 0;
};

// Cursor sessions whose spooled transcript must not go out (quarantined) or
// must wait (a barrier younger than the barrier's age, which the markers
// know).
class ICursorSessionMarkers {
 public:
  virtual ~ICursorSessionMarkers() = default;
  virtual bool IsQuarantined(std::string_view session_id) const = 0;
  virtual bool BarrierPending(std::string_view session_id, std::chrono::system_clock::time_point now) const = 0;
};

// The daemon's Cursor markers, which its recorders keep under the
// configuration root; the drain only asks them.
class CursorSpoolMarkers final : public ICursorSessionMarkers {
 public:
  // `markers` outlives the object.
  explicit CursorSpoolMarkers(const CursorMarkers& markers) : markers_(markers) {}
  bool IsQuarantined(std::string_view session_id) const override { return markers_.IsQuarantined(session_id); }
  bool BarrierPending(std::string_view session_id, std::chrono::system_clock::time_point now) const override {
    return markers_.BarrierPending(session_id, now, CursorRewriteBarrier::kAge);
  }

 private:
  const CursorMarkers& markers_;
};

// Around each spooled hook post: whether a live watcher still holds the
// entry back, and the bookkeeping of an outcome (false keeps the entry).
class IHookPostWatch {
 public:
  virtual ~IHookPostWatch() = default;
  virtual bool HeldForWatcher(std::string_view route, std::string_view body) = 0;
  virtual bool NoteOutcome(std::string_view route, std::string_view body, DrainOutcome outcome) = 0;
};

// Started when the server asks for a what's-done summary after a delivered
// session end.
class IWhatsDoneGenerator {
 public:
  virtual ~IWhatsDoneGenerator() = default;
  virtual void Start(std::string session_id, std::string vendor) = 0;
};

// The workspace spans of a session whose run ended: closes those the cutoff
// covers and spools their changes; true once the session holds none of them
// (an unreadable span counts as held).
class IWorkspaceSessionEnd {
 public:
  virtual ~IWorkspaceSessionEnd() = default;
  virtual boost::asio::awaitable<bool> EndSessionAsync(std::string session_id, WorkspaceRunCutoff cutoff) = 0;
};

// The workspace change spool of this server, drained last in a tick while
// the pass still has time.
class IWorkspaceSpoolDrain {
 public:
  virtual ~IWorkspaceSpoolDrain() = default;
  virtual boost::asio::awaitable<Result<void>> DrainIfDueAsync(HttpClient client, CancelToken cancel) = 0;
};

}  // namespace drav
