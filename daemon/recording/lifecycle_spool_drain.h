#pragma once

// One bounded pass over what the hook and transcript spools hold for one
// server, session by session, under the partition's drain lease: earlier
// runs settled first, then the session's hook entries, then its spooled
// transcript, and its session end last, once nothing of the transcript is
// left. A post that may have reached the server unanswered leaves a marker
// and its item stays: delivery is at least once.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/config/config_root.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/http/http_handler.h"
#include "core/logging/log.h"
#include "core/recording/hook_spool.h"
#include "core/recording/transcript_spool.h"
#include "daemon/recording/spool_drain_seams.h"
#include "recording/canonical/capture_rule.h"
#include "recording/canonical/transcript_post.h"

namespace drav {

class LifecycleSpoolDrain {
 public:
  static constexpr std::chrono::seconds kPostTimeout{3};

  // Every reference outlives the drain.
  LifecycleSpoolDrain(ConfigRoot root, std::string server_url, const HookSpool& hooks,
                      const TranscriptSpool& transcripts, const Clock& clock, const ICursorSessionMarkers& cursor,
                      IHookPostWatch& watch, IWhatsDoneGenerator& whats_done, const LineCaptureDecider& capture,
                      const TranscriptRoots& roots, Logger logger);

  // One pass with `client`: nothing when another drain holds the lease;
  // ends when `budget` has passed on the clock or `cancel` fires, between
  // posts. `first_session` is drained before all others.
  boost::asio::awaitable<void> RunAsync(HttpClient client, std::optional<std::string> first_session,
                                        std::chrono::nanoseconds budget, CancelToken cancel);

  // The first session, then the hook spool's sessions with backlog, then
  // the transcript spool's, each once.
  static std::vector<std::string> OrderedSessions(const HookSpool& hooks, const TranscriptSpool& transcripts,
                                                  const std::optional<std::string>& first_session);
  // The text after the route's first "/", or "claude" without one.
  static std::string VendorOf(std::string_view route);
  // The spooled line as a TranscriptBatch; none when it is not one.
  static std::optional<TranscriptBatch> Spooled(std::string_view line);
  // Routes come from files other processes write, so only a plain route
  // ("session-end", "session-end/claude") is ever put into a URL.
  static bool IsPlainRoute(std::string_view route);

 private:
  struct Pass;

  boost::asio::awaitable<void> DrainSessionAsync(Pass& pass, const std::string& session_id);
  boost::asio::awaitable<DrainOutcome> HookPostAsync(Pass& pass, std::string session_id, std::string route,
                                                     std::string body);
  boost::asio::awaitable<DrainOutcome> TranscriptPostAsync(Pass& pass, std::string session_id, std::string line);
  boost::asio::awaitable<Result<DrainOutcome>> PostOnceAsync(const HttpClient& client, std::string route,
                                                             std::string body, CancelToken cancel);
  boost::asio::awaitable<Result<DrainOutcome>> PostTranscriptAsync(Pass& pass, std::string line);
  void ReportNeedsImport(const std::string& session_id);

  ConfigRoot root_;
  std::string server_url_;
  const HookSpool& hooks_;
  const TranscriptSpool& transcripts_;
  const Clock& clock_;
  const ICursorSessionMarkers& cursor_;
  IHookPostWatch& watch_;
  IWhatsDoneGenerator& whats_done_;
  const LineCaptureDecider& capture_;
  const TranscriptRoots& roots_;
  Logger logger_;
  // Ended sessions whose leftover transcript was reported in this process.
  std::set<std::string> reported_ended_;
};

}  // namespace drav
