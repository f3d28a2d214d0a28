/*
 * Answers two questions from the control socket: where a handed-off session could continue in a
 * local repository, and how an earlier takeover went. A probe's text is parsed by
 * HandleProbeAsync, ProbeAsync checks the repository and puts a time limit on the work, and
 * ReadAsync finds the start and compares the session's commits with it. ReadAsync runs as its own
 * spawned task and hands its reply back through a Completion, so a slow origin cannot hold the
 * caller past the limit. Problems with the repository or origin become replies; an error Result
 * from ProbeAsync means cancellation. The outcome query is a plain lookup in the outcome store.
 */
#include "daemon/orchestrator/handoff/handoff_probe.h"

#include "core/async/completion.h"
#include "core/async/spawn.h"
#include "core/control/control_json.h"
#include "core/control/local_frame.h"
#include "core/json/json.h"
#include "daemon/control/control_connection.h"
#include "daemon/orchestrator/handoff/handoff_preparation.h"
#include "daemon/orchestrator/handoff_outcome_store.h"
#include "daemon/worktrees/borrow_authorizer.h"
#include "daemon/worktrees/handoff_start.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

namespace asio = boost::asio;

HandoffProbe::HandoffProbe(asio::any_io_executor executor, std::shared_ptr<WorktreeManager> worktrees,
                           const BorrowAuthorizer& borrow, HandoffOutcomeStore& outcomes, const Clock& clock,
                           Logger logger)
    : executor_(std::move(executor)),
      worktrees_(std::move(worktrees)),
      borrow_(borrow),
      outcomes_(outcomes),
      clock_(clock),
      logger_(std::move(logger)) {}

asio::awaitable<Result<HandoffProbeReplyDto>> HandoffProbe::ProbeAsync(HandoffProbeRequestDto request,
                                                                       CancelToken cancel) {
  // Permission comes first, so the repository's origin is not looked at until the path is allowed.
  // An absent path is checked as an empty one.
  const BorrowAuthResult allowed = borrow_.AuthorizeBorrow(request.repo_path.value_or(""));
  if (!allowed.allowed) co_return HandoffProbeReplyDto::Refused("repo_not_allowed");
  // A path without a canonical git root gets the same refusal as one whose origin names another
  // repository. An absent owner or name is compared as an empty string.
  if (!allowed.canonical_git_root ||
      !HandoffPreparation::OriginIs(*allowed.canonical_git_root, request.repo_owner.value_or(""),
                                    request.repo_name.value_or(""))) {
    co_return HandoffProbeReplyDto::Refused("repo_mismatch");
  }
  // The read may outlive the probe after a time-out; it owns what it uses.
  Completion<HandoffProbeReplyDto> read(executor_);
  // Linked to the request's token, so cancelling the request reaches the read, while the time
  // limit below has no hold on it.
  CancelSource read_cancel = CancelSource::LinkedTo(cancel);
  // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
  // coroutine's frame, whereas captures would die with the lambda object while the task still
  // runs.
  auto run = [](Completion<HandoffProbeReplyDto> read, std::shared_ptr<WorktreeManager> worktrees, std::string root,
                HandoffProbeRequestDto request, Logger logger, CancelToken cancel) -> asio::awaitable<void> {
    read.TrySet(co_await ReadAsync(std::move(worktrees), std::move(root), std::move(request), std::move(logger),
                                   std::move(cancel)));
  };
  Spawn(executor_, "HandoffProbeRead",
        run(read, worktrees_, *allowed.canonical_git_root, std::move(request), logger_, read_cancel.Token()));
  // The limit also follows the request's token, so the wait below ends on an answer, after 50
  // seconds or on cancellation.
  TimeLimit limit = co_await TimeLimit::Start(clock_, kOriginReadTimeout, cancel);
  Result<HandoffProbeReplyDto> answer = co_await read.Wait(limit.Token());
  if (answer) co_return answer;
  // The failed wait does not tell the two causes apart; the request's own token does. If it is
  // cancelled the caller gets an error, otherwise the time ran out and that is a normal reply.
  if (cancel.IsCancelled()) {
    read_cancel.Cancel();
    co_return Error::Cancelled();
  }
  co_return HandoffProbeReplyDto::OriginUnreadable("timed out waiting for origin");
}

// Finds the start first, because the work check needs its commit. It is static and takes its
// arguments by value, so it does not depend on the HandoffProbe that spawned it.
asio::awaitable<HandoffProbeReplyDto> HandoffProbe::ReadAsync(std::shared_ptr<WorktreeManager> worktrees,
                                                              std::string root, HandoffProbeRequestDto request,
                                                              Logger logger, CancelToken cancel) {
  const HandoffTarget target{.branch = request.branch,
                             .pull_request_number = request.pull_request_number,
                             .head_is_fork = request.head_is_fork};
  // Turns an error of any of the three worktree calls into a reply: a bad target is refused, other
  // failures carry their message as an unreadable origin. Cancellation yields no reply, and the
  // call sites then fall back to a default one.
  auto refused = [&](const Error& error) -> std::optional<HandoffProbeReplyDto> {
    if (error.IsCancelled()) return std::nullopt;
    if (IsHandoffTargetRefusal(error)) {
      logger.Log(kLogTargetRefused);
      return HandoffProbeReplyDto::Refused("invalid_target");
    }
    logger.Log(kLogReadFailed);
    return HandoffProbeReplyDto::OriginUnreadable(error.message);
  };
  std::optional<HandoffStart> start;
  if (!request.local_only) {
    Result<HandoffResolution> resolved = co_await worktrees->handoff_starts().ResolveHandoffStartAsync(root, target, cancel);
    if (!resolved) co_return refused(resolved.error()).value_or(HandoffProbeReplyDto{});
    // A successful call may still hold no start; the fetch error, if there is one, then gives the
    // reason.
    if (!resolved->start) {
      const std::string detail = resolved->fetch_error.value_or("origin could not be read");
      // URLs in git's messages can carry user names or passwords, so these are removed before the
      // text reaches the log.
      logger.Log(kLogOriginUnreadable, RemoveUrlUserInfo(detail));
      co_return HandoffProbeReplyDto::OriginUnreadable(detail);
    }
    start = std::move(resolved->start);
  } else {
    // The local lookup has two levels: an error is a failure, while an empty optional means the
    // start cannot be told without origin, so the asker is told that origin is needed.
    Result<std::optional<HandoffStart>> local = co_await worktrees->handoff_starts().ResolveLocalHandoffStartAsync(root, target, cancel);
    if (!local) co_return refused(local.error()).value_or(HandoffProbeReplyDto{});
    if (!*local) co_return HandoffProbeReplyDto::OriginNeeded();
    start = std::move(**local);
  }
  // The local_only choice is passed on here too, so it governs the work check as well as the
  // lookup. The check looks at no more than 200 commits.
  Result<HandoffWork> work =
      co_await worktrees->handoff_starts().CheckHandoffWorkAsync(root, start->sha, request.session_commits, true,
                                                HandoffPreparation::kWorkCheckLimit, request.local_only, cancel);
  if (!work) co_return refused(work.error()).value_or(HandoffProbeReplyDto{});
  HandoffLaunchStart travelling = HandoffLaunchStart::From(*start);
  // The start goes back without a source session id. The pull request and fork fields set next are
  // copied from the request, not taken from the resolved start.
  travelling.source_session_id.clear();
  travelling.pull_request_number = request.pull_request_number;
  travelling.head_is_fork = request.head_is_fork;
  travelling.head_owner = request.head_owner;
  travelling.head_repo = request.head_repo;
  co_return HandoffProbeReplyDto::StartFound(std::move(travelling), work->completeness,
                                             std::move(work->missing_commits));
}

// Reads the store at the time of the call and does not wait for a takeover that is still running.
HandoffOutcomeReplyDto HandoffProbe::Outcome(std::string_view session_id) {
  return HandoffOutcomeReplyDto{.outcome = outcomes_.Get(session_id)};
}

asio::awaitable<void> HandoffProbe::HandleProbeAsync(std::string text, std::shared_ptr<ControlConnection> connection,
                                                     CancelToken cancel) {
  // This refusal is what goes out when the text cannot be parsed; a successful probe replaces it.
  HandoffProbeReplyDto reply = HandoffProbeReplyDto::Refused("invalid_target");
  // The literal null reads as a request of absent members; it names no target.
  Result<HandoffProbeRequestDto> request = IsJsonNullDocument(text)
                                               ? Result<HandoffProbeRequestDto>(Error::Make(ErrorReason::kInvalid, "null"))
                                               : json::Read<HandoffProbeRequestDto>(text, json::ControlSocketOptions());
  if (request) {
    Result<HandoffProbeReplyDto> probed = co_await ProbeAsync(std::move(*request), cancel);
    if (!probed) co_return;  // cancelled
    reply = std::move(*probed);
  }
  Result<std::string> body = json::Write(reply, json::ControlSocketOptions());
  // A reply that cannot be serialised ends the exchange without a frame.
  if (!body) co_return;
  Result<void> written = co_await connection->Write(LocalFrame::Text(FrameType::kHandoffProbeReply, std::move(*body)));
  // A write stopped by cancellation is expected and stays out of the log.
  if (!written && !written.error().IsCancelled()) logger_.Log(kLogProbeReplyLost);
}

// The token is unnamed because it is not used: the lookup is immediate and the reply is written
// without it.
asio::awaitable<void> HandoffProbe::HandleOutcomeQueryAsync(std::string session_id,
                                                            std::shared_ptr<ControlConnection> connection,
                                                            CancelToken) {
  Result<std::string> body = json::Write(Outcome(session_id), json::ControlSocketOptions());
  if (!body) co_return;
  Result<void> written =
      co_await connection->Write(LocalFrame::Text(FrameType::kHandoffOutcomeReply, std::move(*body)));
  if (!written && !written.error().IsCancelled()) logger_.Log(kLogOutcomeReplyLost);
}

}  // namespace drav
