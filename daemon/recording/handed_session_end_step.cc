#include "daemon/recording/handed_session_end_step.h"

#include <utility>

#include "core/resume/handed_session_end.h"

namespace drav {

HandedSessionEndStep::HandedSessionEndStep(const Clock& clock, ConfigRoot root, std::string server_url,
                                           const DaemonStore& store, AtomicWriteCalls& writes, Logger logger)
    : clock_(clock),
      root_(root),
      server_url_(server_url.empty() ? std::nullopt : std::optional<std::string>(server_url)),
      store_(store),
      writes_(writes),
      watchers_(WatcherPaths::FromEnvironment(root)),
      spool_(root, clock, server_url_, writes),
      notes_(root),
      logger_(std::move(logger)) {}

boost::asio::awaitable<Result<void>> HandedSessionEndStep::SpoolDueAsync(CancelToken cancel) {
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  const int spooled =
      HandedSessionEndSweep::SpoolDue(watchers_, spool_, root_, server_url_, store_, clock_, writes_, &notes_);
  if (spooled > 0) logger_.Log(kLogSpooled, spooled);
  co_return Result<void>();
}

}  // namespace drav
