#pragma once

// The command-line tool's hand-off questions on the control socket: whether
// a directory here may take a session over and where its successor would
// start (the probe), and how the takeover of a successor session went (the
// outcome query). The probe never fails on the repository's or origin's
// account: every such problem is a refusal or a fetch error, with any URL's
// user information removed. Only the request's cancellation ends it without
// an answer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/control/handoff_messages.h"
#include "core/logging/log.h"

namespace drav {

class BorrowAuthorizer;
class HandoffOutcomeStore;
class WorktreeManager;
struct ControlConnection;

class HandoffProbe {
 public:
  // How long origin may take to answer.
  static constexpr std::chrono::seconds kOriginReadTimeout{50};

  static constexpr LogMessage kLogOriginUnreadable{13160, LogLevel::kInformation, "HandoffProbeOriginUnreadable",
                                                   "HandoffProbe: origin could not be read: {Detail}"};
  static constexpr LogMessage kLogTargetRefused{13161, LogLevel::kDebug, "HandoffProbeTargetRefused",
                                                "HandoffProbe: the target was refused"};
  static constexpr LogMessage kLogReadFailed{13162, LogLevel::kWarning, "HandoffProbeReadFailed",
                                             "HandoffProbe: reading the checkout failed"};
  static constexpr LogMessage kLogProbeReplyLost{13163, LogLevel::kDebug, "HandoffProbeReplyLost",
                                                 "HandoffProbe: the reply could not be written"};
  static constexpr LogMessage kLogOutcomeReplyLost{13164, LogLevel::kDebug, "HandoffOutcomeReplyLost",
                                                   "HandoffOutcome: the reply could not be written"};

  // The worktree manager must outlive every read a probe started.
  HandoffProbe(boost::asio::any_io_executor executor, std::shared_ptr<WorktreeManager> worktrees,
               const BorrowAuthorizer& borrow, HandoffOutcomeStore& outcomes, const Clock& clock, Logger logger);

  // Fails only for the request's cancellation.
  boost::asio::awaitable<Result<HandoffProbeReplyDto>> ProbeAsync(HandoffProbeRequestDto request, CancelToken cancel);
  // Where a successor would start in `root`, and whether the session's work
  // is there.
  static boost::asio::awaitable<HandoffProbeReplyDto> ReadAsync(std::shared_ptr<WorktreeManager> worktrees,
                                                                std::string root, HandoffProbeRequestDto request,
                                                                Logger logger, CancelToken cancel);
  HandoffOutcomeReplyDto Outcome(std::string_view session_id);

  // One reply frame each.
  boost::asio::awaitable<void> HandleProbeAsync(std::string text, std::shared_ptr<ControlConnection> connection,
                                                CancelToken cancel);
  boost::asio::awaitable<void> HandleOutcomeQueryAsync(std::string session_id,
                                                       std::shared_ptr<ControlConnection> connection,
                                                       CancelToken cancel);

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<WorktreeManager> worktrees_;
  const BorrowAuthorizer& borrow_;
  HandoffOutcomeStore& outcomes_;
  const Clock& clock_;
  Logger logger_;
};

}  // namespace drav
