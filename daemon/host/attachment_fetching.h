#pragma once

// The orchestrator's attachment downloads, by the daemon's fetcher.

#include <memory>
#include <string>
#include <vector>

#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/worktrees/attachments.h"

namespace drav {

class DaemonAttachmentFetcher final : public IAttachmentFetcher {
 public:
  DaemonAttachmentFetcher(IBrindavalHttpClient& http, std::string server_url, Logger logger)
      : fetcher_(http, std::move(server_url), std::move(logger)) {}

  // A failed fetch is an error naming the failing id as its subject.
  boost::asio::awaitable<Result<FetchedAttachments>> FetchAsync(std::string directory, AttachmentPlacement placement,
                                                                std::vector<std::string> ids,
                                                                CancelToken cancel) override;

 private:
  AttachmentFetcher fetcher_;
};

}  // namespace drav
