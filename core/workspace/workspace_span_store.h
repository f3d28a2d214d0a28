#pragma once

// The spans of one server, "workspace-spans/<server partition>/<session
// key>/*.json" under the configuration root, written by the span writer
// outside the daemon and closed here when a session ends: each covered span
// gets a closing snapshot, its changes since the opening one go to the
// workspace spool as one request of at most EventBytes, and the span file
// goes; the session directory goes with its last span. Git runs outside the
// directory's lock; the spooling and deleting run under it, and a span file
// replaced meanwhile is left alone.
//
// A span file is unreadable when it does not parse, has no snapshot or an
// entry whose code is shorter than two letters: it is closed without a
// report, and held until then. A repository root that is not an absolute
// directory closes the span without a report.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/workspace/workspace_budget.h"
#include "core/workspace/workspace_change_detector.h"
#include "core/workspace/workspace_records.h"
#include "core/workspace/workspace_snapshotter.h"
#include "core/workspace/workspace_spool.h"

namespace drav {

class WorkspaceSpanStore {
 public:
  static constexpr std::string_view kFolder = "workspace-spans";
  static constexpr std::chrono::seconds kLockWait{1};
  static constexpr std::chrono::hours kMaxAge{24};
  // Each detection gets at least this, even with the budget spent.
  static constexpr std::chrono::milliseconds kDetectionFloor{250};

  // The prepared outcome of one span file.
  struct Closing {
    std::string path;
    // None when the file was unreadable.
    std::optional<json::Guid> span_id;
    std::optional<WorkspaceChangesRequest> event;
    // Leave the file for a later pass.
    bool keep = false;
    bool operator==(const Closing&) const = default;
  };

  // The partition of `server_url` under the configuration root.
  static std::string SpansRoot(const ConfigRoot& root, std::optional<std::string_view> server_url);

  // All three outlive the store.
  WorkspaceSpanStore(std::string spans_root, const WorkspaceSpool& spool, const WorkspaceSnapshotter& snapshotter,
                     const Clock& clock);

  // Closes the session's spans that `cutoff` covers (all without one)
  // within `budget`, then removes the session directory once it holds no
  // span.
  boost::asio::awaitable<void> EndSessionAsync(std::string session_id, std::chrono::nanoseconds budget,
                                               std::optional<WorkspaceRunCutoff> cutoff) const;
  // The session directory still holds a span file that is unreadable or
  // covered; true when it cannot be listed.
  bool Holds(std::string_view session_id, const WorkspaceRunCutoff& cutoff) const;

  std::optional<std::string> SessionDir(std::string_view session_id) const;
  // The "*.json" files directly in `directory`, in listing order.
  static Result<std::vector<std::string>> Baselines(const std::string& directory);
  static std::optional<WorkspaceSpan> ReadSpan(const std::string& path);

  // The request of a span's changes, shrunk to EventBytes by dropping
  // changes from the end (marked truncated).
  WorkspaceChangesRequest Fit(const WorkspaceSpan& span, const WorkspaceDetection& detection) const;
  static int64_t Size(const WorkspaceChangesRequest& request);

 private:
  // False when the lock could not be taken.
  boost::asio::awaitable<bool> CloseAllCoreAsync(const std::string& session_id, const std::string& directory,
                                                 const WorkspaceBudget& left,
                                                 const std::optional<WorkspaceRunCutoff>& cutoff) const;
  boost::asio::awaitable<Closing> PrepareAsync(const std::string& session_id, const std::string& path,
                                               const WorkspaceBudget& left) const;
  bool SpoolHolds(const std::string& session_id, const json::Guid& span_id) const;

  std::string root_;
  const WorkspaceSpool& spool_;
  const WorkspaceSnapshotter& snapshotter_;
  const Clock& clock_;
  WorkspaceChangeDetector detector_;
};

}  // namespace drav
