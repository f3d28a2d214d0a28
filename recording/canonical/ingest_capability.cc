#include "recording/canonical/ingest_capability.h"

#include <utility>

#include "core/contracts/canonical_batch_records.h"
#include "core/http/retry.h"

namespace drav {

IngestCapability::IngestCapability(HttpClient client, std::string base_url, const Clock& clock,
                                   std::optional<std::chrono::milliseconds> probe_timeout)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      clock_(clock),
      probe_timeout_(probe_timeout.value_or(kDefaultCapabilityProbeTimeout)) {}

boost::asio::awaitable<Result<bool>> IngestCapability::SupportsCanonicalAsync(CancelToken cancel) {
  const int known = answer_.load();
  if (known != kUnknown) co_return known == kYes;
  std::string url = base_url_ + std::string(kIngestCapabilitiesRoute);
  Result<HttpResponse> response = co_await GetOnceAsync(client_, std::move(url), clock_, probe_timeout_, cancel);
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  if (!response) co_return false;
  if (response->status == 404) {
    answer_.store(kNo);
    co_return false;
  }
  if (!IsSuccessStatus(response->status)) co_return false;
  Result<CanonicalCapabilities> capabilities = json::Read<CanonicalCapabilities>(response->body);
  if (!capabilities) co_return false;
  answer_.store(TakesCanonicalBatches(*capabilities) ? kYes : kNo);
  co_return answer_.load() == kYes;
}

}  // namespace drav
