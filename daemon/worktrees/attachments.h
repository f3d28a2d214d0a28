#pragma once

// Launch and input attachments: files the user uploaded to the server,
// downloaded all or nothing into one new directory before the agent starts
// or before the input is delivered. They go into the agent's checkout under
// ".attached" (ignored by git) or into a per-agent directory of the daemon
// store, outside any checkout.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/keyed_async_gate.h"
#include "core/base/error.h"
#include "core/http/brindaval_server.h"
#include "core/logging/log.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

// What one fetch downloaded. It owns its directory: dropping the last
// reference to a batch that was not committed removes what it staged.
class AttachmentBatch {
 public:
  AttachmentBatch(std::string staging_directory, std::string final_directory);
  ~AttachmentBatch();
  AttachmentBatch(const AttachmentBatch&) = delete;
  AttachmentBatch& operator=(const AttachmentBatch&) = delete;

  const std::string& StagingDirectory() const { return staging_; }
  const std::string& FinalDirectory() const { return final_; }
  // One path per file, in the order of the ids.
  const std::vector<std::string>& Paths() const { return paths_; }
  bool Committed() const { return committed_; }
  bool RolledBack() const { return rolled_back_; }

  // Removes the batch's files (the final directory once committed, else the
  // staging one); at most once; never fails.
  void Rollback();

 private:
  friend class AttachmentFetcher;
  std::string staging_;
  std::string final_;
  std::vector<std::string> paths_;
  bool committed_ = false;
  bool rolled_back_ = false;
};

// The outcome of one fetch: a batch, or the failing id (when one is to
// blame) and why.
struct AttachmentFetch {
  std::shared_ptr<AttachmentBatch> batch;
  std::optional<std::string> failed_id;
  std::optional<std::string> error;
};

class AttachmentFetcher {
 public:
  static constexpr size_t kSizeCap = 10 * 1024 * 1024;
  static constexpr std::string_view kCapMessage = "over the 10 MB cap";
  static constexpr size_t kCopyBuffer = 64 * 1024;

  static constexpr LogMessage kLogStagingCleanupSkipped{30108001, LogLevel::kWarning, "LogStagingCleanupSkipped",
                                                        "Attachment staging cleanup skipped under {Dir}: {Error}"};

  // `server_url`: the daemon's server; every download carries the daemon's
  // bearer through the background client.
  // `http` must outlive it.
  AttachmentFetcher(IBrindavalHttpClient& http, std::string server_url, Logger logger);

  // Downloads `ids` in order into a new directory under `root`. Fails only
  // when `cancel` fires (with the cancellation, the batch removed); every
  // other failure is an `AttachmentFetch` with its error. Fetches into one
  // root run one at a time, so the staging sweep at the start of one never
  // removes the directory another is filling; other roots proceed at once.
  boost::asio::awaitable<Result<AttachmentFetch>> FetchAsync(std::string root, AttachmentPlacement placement,
                                                              std::vector<std::string> ids, CancelToken cancel);

  // True when `path` is a link or not a directory; false for a plain
  // directory and for a path that does not exist.
  static Result<bool> IsNotARealDirectory(const std::string& path);
  // `directory/name` when no file has that path, else `directory/stem-N.ext`
  // for the first free N from 2.
  static std::string UniquePath(const std::string& directory, const std::string& name);
  // The name a download is stored under: the suggested name's last path
  // component; none when that leaves nothing usable (empty, blank, "." or
  // "..", or holding a control character, TAB and NUL included).
  static std::optional<std::string> StoredName(std::optional<std::string> suggested, std::string_view id);

 private:
  struct One {
    std::optional<std::string> file_name;
    std::optional<std::string> error;
  };
  boost::asio::awaitable<Result<AttachmentFetch>> FetchHeldAsync(std::string root, AttachmentPlacement placement,
                                                                  std::vector<std::string> ids, CancelToken cancel);
  boost::asio::awaitable<Result<One>> FetchOneAsync(const HttpClient& client, const std::string& id,
                                                    const std::string& staging, CancelToken cancel);
  void SweepStaleStaging(const std::string& root);

  IBrindavalHttpClient& http_;
  std::string server_url_;
  Logger logger_;
  // Keyed by the root's absolute, lexically normal path.
  KeyedAsyncGate roots_;
};

// The per-agent attachment directories of the daemon store.
class AttachmentStore {
 public:
  static constexpr LogMessage kLogSweepSkipped{30108002, LogLevel::kWarning, "LogAttachmentSweepSkipped",
                                               "Attachment store sweep: skipped {Dir}: {Error}"};
  static constexpr LogMessage kLogSweepEnumerationFailed{30108003, LogLevel::kWarning,
                                                         "LogAttachmentSweepEnumerationFailed",
                                                         "Attachment store sweep: enumeration failed: {Error}"};

  // `<daemons directory>/attachments/<agent file stem>`.
  static std::string DirectoryFor(const std::string& daemons_directory, std::string_view agent_id);
  // Removes the directories of agents `is_live` does not know, and the
  // half-made batches of those it does. Never fails.
  static void SweepOrphans(const std::string& daemons_directory, const std::function<bool(const std::string&)>& is_live,
                           const Logger& logger);
};

// A failed launch's daemon-store directory goes with the lease unless the
// launch kept it.
class AttachmentStoreLease {
 public:
  AttachmentStoreLease(std::string daemons_directory, std::string agent_id);
  ~AttachmentStoreLease();
  AttachmentStoreLease(const AttachmentStoreLease&) = delete;
  AttachmentStoreLease& operator=(const AttachmentStoreLease&) = delete;

  void Keep() { kept_ = true; }
  bool Kept() const { return kept_; }
  // Removes the directory unless kept; a link is never followed.
  Result<void> Dispose();

 private:
  std::string directory_;
  bool kept_ = false;
  bool disposed_ = false;
};

}  // namespace drav
