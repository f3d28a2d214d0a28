/*
 * Ends a reviewer's runtime for a given reason: the verdict gate decides whether a reap starts,
 * and its callback then cancels the runtime and spawns the child's termination.
 */
#include "daemon/acp/runtime/acp_reviewer_reap.h"

#include "daemon/acp/runtime/acp_hosted_runtime.h"
#include "daemon/acp/runtime/acp_runtime_internal.h"
#include "daemon/acp/runtime/acp_runtime_log.h"
#include "daemon/acp/runtime/acp_runtime_notes.h"

namespace drav {

namespace log = acp_runtime_log;
using acp_runtime_detail::Hold;

AcpReviewerReap::AcpReviewerReap(AcpRuntimeState& state) : state_(state), gate_(*this) {}

bool AcpReviewerReap::IsOpen() const { return !state_.first_turn_settled.IsDone(); }

void AcpReviewerReap::Start(std::string reason, bool log_violation) {
  gate_.TryStartReap(reason, [&]() -> ReapVerdictGate::Task {
    auto done = std::make_shared<Event>(state_.executor);
    std::shared_ptr<void> owner = state_.owner.lock();
    if (!owner) {
      // The runtime is gone already; the event is set so that nobody waits on it for good.
      done->Set();
      return done;
    }
    if (log_violation) state_.logger.Log(log::kReapingReviewer, reason);
    // Cancels the runtime's tasks, a reconnect included, before the kill. TerminateAsync takes no
    // token, so this does not stop it.
    state_.shutdown.Cancel();
    Spawn(state_.executor, "acp reviewer reap", Hold(owner, TerminateAsync(reason), done));
    return done;
  });
}

boost::asio::awaitable<void> AcpReviewerReap::TerminateAsync(std::string reason) {
  std::shared_ptr<AcpChildProcess> child = state_.InstalledChild();
  // With no child installed there is nothing to terminate.
  if (!child) co_return;
  if (Result<void> terminated = co_await child->TerminateAsync(AcpHostedRuntime::kReviewerReapGrace); !terminated) {
    state_.logger.Log(log::kReviewerReapFailed,
                      AcpRuntimeNotes::SanitizeForForward(reason, AcpHostedRuntime::kForwardedDetailLength),
                      terminated.error().message);
  }
}

}  // namespace drav
