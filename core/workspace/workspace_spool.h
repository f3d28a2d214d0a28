#pragma once

// The workspace change spool of one server: one file per closed span,
// "workspace-spool/<server partition>/<session key>/<span id>.json" under the
// configuration root, uploaded later to "/hooks/workspace-changes" by the
// daemon's drain loop. Each session's directory holds at most 8 MiB (the
// oldest files go first); drains run at most once per 30 s (".last-drain"),
// one at a time across processes (".drain-lease"), within a time budget, and
// pause for a day when the server does not offer the route
// (".route-missing-until").

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/fs/atomic_write.h"
#include "core/http/http_handler.h"
#include "core/json/values.h"
#include "core/workspace/workspace_records.h"

namespace drav {

// Why a drain ended.
enum class WorkspaceDrainStop {
  kDrained,         // every listed file was handled
  kPaused,          // the route-missing marker lies in the future
  kBusy,            // another drain holds the lease
  kBudget,          // the budget is spent or the drain was cancelled
  kRetryable,       // no answer, a retryable status, or the spool could not be listed
  kRouteMissing,    // the upload and the probe both got 404: drains pause for a day
  kProbeUnsettled,  // the upload got 404 and the probe neither 404 nor 204
};

struct WorkspaceDrainRun {
  bool ran = false;
  WorkspaceDrainStop stop = WorkspaceDrainStop::kDrained;
  bool operator==(const WorkspaceDrainRun&) const = default;
};

// True for a session whose spooled changes must be dropped unsent (a person
// disabled its recording).
using WorkspaceSessionSkip = std::function<bool(std::string_view session_id)>;

class WorkspaceSpool {
 public:
  static constexpr int64_t kSessionCapBytes = int64_t{8} << 20;
  static constexpr std::chrono::seconds kDrainSpacing{30};
  static constexpr std::chrono::hours kRouteMissingPause{24};
  static constexpr std::string_view kFolder = "workspace-spool";
  static constexpr std::string_view kRoute = "/hooks/workspace-changes";
  static constexpr std::string_view kLastDrainName = ".last-drain";
  static constexpr std::string_view kRouteMissingName = ".route-missing-until";

  // `clock` and `writes` (every file of the spool is written through them)
  // outlive the spool.
  WorkspaceSpool(const ConfigRoot& root, std::optional<std::string_view> server_url, const Clock& clock,
                 AtomicWriteCalls& writes);

  // The server's spool root.
  const std::string& Root() const { return root_; }

  // Spools one request, replacing an earlier one of the same span; false
  // when the session has no key or the file could not be written.
  bool Write(const WorkspaceChangesRequest& request) const;
  // None for a session id without a key.
  std::optional<std::string> SessionDir(std::string_view session_id) const;
  // The span id's 32 lower-case hexadecimal digits, then ".json".
  static std::string FileName(const json::Guid& span_id);

  // Some session directory holds a "*.json" file (false on an error).
  bool HasPending() const;
  // ".route-missing-until" holds a time later than now (false when it is
  // missing, unparsable or unreadable).
  bool IsPaused() const;
  // Pauses drains until a day from now.
  void MarkRouteMissing() const;

  // Drains unless the last drain ended less than 30 s ago; ".last-drain" is
  // refreshed after every drain that did not find the lease taken.
  boost::asio::awaitable<WorkspaceDrainRun> DrainIfDueAsync(const HttpClient& client, std::string server_url,
                                                            std::chrono::nanoseconds budget, CancelToken cancel,
                                                            WorkspaceSessionSkip skip) const;
  // Uploads the spooled files, oldest first, until one stops the drain.
  boost::asio::awaitable<WorkspaceDrainStop> DrainAsync(const HttpClient& client, std::string server_url,
                                                        std::chrono::nanoseconds budget, CancelToken cancel,
                                                        WorkspaceSessionSkip skip) const;

 private:
  struct Spooled {
    std::string path;
    int64_t written_at = 0;  // nanoseconds since the epoch
    int64_t length = 0;
  };

  // "*.json" files directly in `directory`, oldest first, ties by path.
  static Result<std::vector<Spooled>> Pending(const std::string& directory);
  void MakeRoom(const std::string& session_dir, int64_t incoming) const;
  Result<std::vector<Spooled>> ListAll() const;

  std::string root_;
  const Clock& clock_;
  AtomicWriteCalls& writes_;
};

// The atomic replacement of a workspace file: the temporary is
// "<path>.<32 hex>.tmp", the directory is created owner-only when missing.
struct WorkspaceFiles {
  static bool WriteAtomic(AtomicWriteCalls& writes, const std::string& path, std::string_view text,
                          std::optional<std::chrono::system_clock::time_point> times = std::nullopt);
  // Errors are ignored.
  static void TryDelete(const std::string& path);
};

}  // namespace drav
