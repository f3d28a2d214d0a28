#pragma once

// Posting spooled transcript batches: canonical first where the route
// allows ("/hooks/transcript/canonical"), raw otherwise ("/hooks/transcript"),
// and the routes of the transcripts whose batches one drain pass posts, so
// that consecutive batches of one transcript share one route.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/http/http_handler.h"
#include "recording/canonical/canonical_route.h"
#include "recording/canonical/ingest_capability.h"

namespace drav {

inline constexpr std::string_view kCanonicalTranscriptRoute = "/hooks/transcript/canonical";
inline constexpr std::string_view kRawTranscriptRoute = "/hooks/transcript";
inline constexpr std::chrono::milliseconds kSpoolCapabilityProbeTimeout{2'000};

// The transcript files a spooled batch may name for a replay. Spool files
// are written by other processes, so a path is replayed only when its real
// path is a regular file of this user under one of the vendors' transcript
// roots.
class TranscriptRoots {
 public:
  explicit TranscriptRoots(std::vector<std::string> roots);
  // The real path of an acceptable transcript, or none.
  std::optional<std::string> Check(std::string_view path) const;
  // Whether a recorder may read `path`: its folder, resolved, lies under one
  // of the roots, and the file, when it exists, is a regular file of this
  // user and not a link.
  bool AllowsRecording(std::string_view path) const;

 private:
  std::vector<std::string> roots_;
};

struct TranscriptPost {
  // The route of a spooled batch whose first line is `first_line`: none when
  // there is no capability, the vendor is not canonical, lines before the
  // first cannot be replayed (no path, a missing file, a short or undecided
  // replay, a replay past `replay_timeout` or one that failed) or the
  // server does not take canonical batches. Fails only with the caller's
  // cancellation.
  static boost::asio::awaitable<Result<std::unique_ptr<CanonicalRoute>>> RouteAsync(
      IngestCapability* capability, std::optional<std::string> vendor, std::string session_id,
      std::optional<std::string> agent_id, std::optional<std::string> transcript_path, int32_t first_line,
      std::chrono::milliseconds replay_timeout, const LineCaptureDecider& decider, const Clock& clock,
      CancelToken cancel);

  // One post of `raw` (no retry): canonical when `route` is still canonical
  // (success acknowledges; a retryable refusal is answered as it came, the
  // route keeping its encoding for the next try; any other refusal falls the
  // route back), then raw, as `raw_json` when given. Failures of the post
  // itself pass to the caller.
  static boost::asio::awaitable<Result<HttpResponse>> SendOnceAsync(const HttpClient& client, std::string base_url,
                                                                    const TranscriptBatch& raw,
                                                                    std::optional<std::string> raw_json,
                                                                    CanonicalRoute* route, const Clock& clock,
                                                                    std::chrono::milliseconds timeout,
                                                                    CancelToken cancel);
};

// The routes of one drain pass, keyed by (session id, agent id). A batch
// that continues the cached route's lines re-uses it; any other rebuilds it,
// replaying the transcript's earlier lines within the replay time-out.
class SpooledTranscriptRoutes {
 public:
  // `clock`, `decider` and `roots` outlive the object.
  SpooledTranscriptRoutes(HttpClient client, std::string base_url, std::chrono::milliseconds replay_timeout,
                          const Clock& clock, const LineCaptureDecider& decider, const TranscriptRoots& roots);

  // The route of a spooled batch, or none for raw. Fails only with the
  // caller's cancellation.
  boost::asio::awaitable<Result<std::shared_ptr<CanonicalRoute>>> ForAsync(const TranscriptBatch& raw,
                                                                           CancelToken cancel);

 private:
  struct Entry {
    std::shared_ptr<CanonicalRoute> route;
    int64_t next_line = 0;
  };

  HttpClient client_;
  std::string base_url_;
  std::chrono::milliseconds replay_timeout_;
  const Clock& clock_;
  const LineCaptureDecider& decider_;
  const TranscriptRoots& roots_;
  IngestCapability capability_;
  std::map<std::pair<std::string, std::optional<std::string>>, Entry> routes_;
};

}  // namespace drav
