#include "daemon/recording/spool_drain_loop.h"

#include <utility>

#include "core/http/brindaval_http_services.h"
#include "recording/held_line_redaction.h"
#include "recording/redaction/transcript_capture.h"

namespace drav {

namespace {

constexpr LogMessage kLogSpoolTickFaulted{201152, LogLevel::kWarning, "LogSpoolDrainTickFaulted",
                                          "Spool-drain tick faulted — continuing loop\n{Error}"};
constexpr LogMessage kLogSpoolAuthLapsed{201153, LogLevel::kDebug, "LogSpoolDrainAuthLapsed",
                                         "Spool-drain tick: auth lapsed — skipping this pass"};

bool SkipsDelivery(AuthStatus status) {
  return status == AuthStatus::kExpired || status == AuthStatus::kNotAuthenticated ||
         status == AuthStatus::kWrongServer || status == AuthStatus::kUnusableServerUrl;
}

}  // namespace

SpoolDrainLoop::SpoolDrainLoop(const Clock& clock, ConfigRoot root, std::string server_url, IBrindavalHttpClient& http,
                               ParkedEndSteps parked, const ICursorSessionMarkers& cursor, IHookPostWatch& watch,
                               IWhatsDoneGenerator& whats_done, IWorkspaceSpoolDrain& workspace, TranscriptRoots roots,
                               AtomicWriteCalls& writes, Logger logger)
    : clock_(clock),
      server_url_(server_url),
      http_(http),
      parked_(parked),
      workspace_(workspace),
      logger_(std::move(logger)),
      hooks_(root, clock, server_url, writes),
      spool_failures_(logger_),
      transcripts_(SpoolPartition::Server(root.Path("transcript-spool"), server_url), clock, spool_failures_, writes),
      capture_(ReplayCapture::With(MakeShared<SecretLineRedaction>(SystemClock()))),
      roots_(std::move(roots)),
      drain_(root, server_url, hooks_, transcripts_, clock, cursor, watch, whats_done, *capture_, roots_, logger_) {}

void SpoolDrainLoop::LogFault(const Error& error) const { logger_.Log(kLogSpoolTickFaulted, error.message); }

boost::asio::awaitable<void> SpoolDrainLoop::TickAsync(CancelToken cancel) {
  hooks_.DeleteExpired();
  transcripts_.Partition().DeleteExpired(clock_.UtcNow());
  // One unreadable parked request must not hold back every delivery until
  // expiry: a failing step is logged and the tick goes on.
  for (IParkedEndStep* step :
       {&parked_.handed_session_ends, &parked_.copilot_span_closes, &parked_.copilot_pending_ends}) {
    if (cancel.IsCancelled()) co_return;
    Result<void> moved = co_await step->SpoolDueAsync(cancel);
    if (!moved && !cancel.IsCancelled()) LogFault(moved.error());
  }
  Result<AuthAttempt> attempt = co_await http_.AttemptAsync(kHookClientName, cancel);
  if (!attempt) {
    if (!cancel.IsCancelled()) LogFault(attempt.error());
    co_return;
  }
  if (SkipsDelivery(attempt->status)) {
    logger_.Log(kLogSpoolAuthLapsed);
    co_return;
  }
  TimeLimit pass = co_await TimeLimit::Start(clock_, kPassBudget, cancel);
  co_await drain_.RunAsync(attempt->client, std::nullopt, kPassBudget, pass.Token());
  if (pass.Token().IsCancelled()) co_return;
  Result<void> drained = co_await workspace_.DrainIfDueAsync(attempt->client, pass.Token());
  if (!drained && !pass.Token().IsCancelled()) LogFault(drained.error());
}

}  // namespace drav
