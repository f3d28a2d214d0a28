#pragma once

// Whether the server takes canonical batches, asked once over HTTP
// (GET "/api/ingest/capabilities"). A 404 and a readable answer are kept
// for the object's life; any other status or failure is an uncached no, so
// the next caller asks again.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/http/http_handler.h"
#include "recording/canonical/canonical_support.h"

namespace drav {

inline constexpr std::string_view kIngestCapabilitiesRoute = "/api/ingest/capabilities";
inline constexpr std::chrono::milliseconds kDefaultCapabilityProbeTimeout{10'000};

class IngestCapability final : public ICanonicalSupport {
 public:
  // `base_url` without a trailing "/". `clock` outlives the object.
  IngestCapability(HttpClient client, std::string base_url, const Clock& clock,
                   std::optional<std::chrono::milliseconds> probe_timeout);

  // Fails only with the caller's cancellation.
  boost::asio::awaitable<Result<bool>> SupportsCanonicalAsync(CancelToken cancel) override;

 private:
  enum Answer : int { kUnknown = 0, kYes = 1, kNo = 2 };

  HttpClient client_;
  std::string base_url_;
  const Clock& clock_;
  std::chrono::milliseconds probe_timeout_;
  std::atomic<int> answer_{kUnknown};
};

}  // namespace drav
