#include "daemon/host/attachment_fetching.h"

#include <utility>

namespace drav {

boost::asio::awaitable<Result<FetchedAttachments>> DaemonAttachmentFetcher::FetchAsync(std::string directory,
                                                                                       AttachmentPlacement placement,
                                                                                       std::vector<std::string> ids,
                                                                                       CancelToken cancel) {
  Result<AttachmentFetch> fetched =
      co_await fetcher_.FetchAsync(std::move(directory), placement, std::move(ids), std::move(cancel));
  if (!fetched) co_return fetched.error();
  if (!fetched->batch) {
    Error error = Error::Make(ErrorReason::kNotFound, fetched->error.value_or("attachment unavailable"));
    error.subject = fetched->failed_id.value_or("");
    co_return error;
  }
  std::shared_ptr<AttachmentBatch> batch = std::move(fetched->batch);
  co_return FetchedAttachments{.files = batch->Paths(), .rollback = [batch] { batch->Rollback(); }};
}

}  // namespace drav
