#include "recording/subagent_scan_loop.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "recording/recorder_log.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<Result<bool>> StartHookLister::PostStartAsync(const FoundSubagent& subagent, CancelToken cancel) {
  co_return co_await context_.PostSubagentStartAsync(session_id_, subagent.agent_id, subagent.agent_type,
                                                     subagent.transcript_path, std::nullopt, std::move(cancel));
}

SubagentScanLoop::SubagentScanLoop(std::string session_id, Shared<ISubagentLister> lister,
                                   const SubagentScanContext& context)
    : session_id_(std::move(session_id)), lister_(std::move(lister)), context_(context) {}

std::chrono::seconds SubagentScanLoop::RetryDelay(int failures) {
  std::chrono::seconds delay = kFirstRetry;
  for (int i = 1; i < failures && delay < kLongestRetry; ++i) delay *= 2;
  return std::min(delay, kLongestRetry);
}

asio::awaitable<void> SubagentScanLoop::ScanAsync(std::string transcript_path,
                                                  const std::vector<std::string>& drained_lines, CancelToken cancel) {
  Result<std::vector<FoundSubagent>> found = co_await lister_->ListAsync(
      SubagentScanInput{.transcript_path = transcript_path, .drained_lines = drained_lines, .done = done_}, cancel);
  if (!found) {
    if (!cancel.IsCancelled()) Failed(found.error());
    co_return;
  }
  for (const FoundSubagent& subagent : *found) {
    if (cancel.IsCancelled()) co_return;
    if (!co_await HandleAsync(subagent, cancel)) co_return;
  }
  last_failure_.reset();
}

asio::awaitable<bool> SubagentScanLoop::HandleAsync(const FoundSubagent& subagent, CancelToken cancel) {
  if (done_.contains(subagent.key)) {
    if (subagent.written && started_.contains(subagent.key)) co_await AskAgainAsync(subagent);
    co_return true;
  }
  Pending& pending = pending_[subagent.key];
  if (pending.next_attempt > context_.time.SteadyNow()) co_return true;
  if (!pending.posted) {
    Result<bool> accepted = co_await lister_->PostStartAsync(subagent, cancel);
    if (!accepted) {
      if (!cancel.IsCancelled()) Failed(accepted.error());
      co_return false;
    }
    // Refused: the next scan posts it again.
    if (!*accepted) co_return true;
    pending.posted = true;
  }
  bool started = false;
  const std::optional<std::string> failure = co_await StartChildAsync(subagent, started);
  if (!failure) {
    Finish(subagent, started);
    co_return true;
  }
  Pending& retry = pending;
  ++retry.failures;
  if (retry.failures >= kChildStartAttempts) {
    context_.log.Log(recorder_log::kLogSubagentChildGaveUp, subagent.agent_id, retry.failures, *failure);
    Finish(subagent, false);
    co_return true;
  }
  const std::chrono::seconds delay = RetryDelay(retry.failures);
  retry.next_attempt = context_.time.SteadyNow() + delay;
  context_.log.Log(recorder_log::kLogSubagentChildFailed, subagent.agent_id, *failure, delay.count());
  co_return true;
}

asio::awaitable<void> SubagentScanLoop::AskAgainAsync(const FoundSubagent& subagent) {
  bool started = false;
  const std::optional<std::string> failure = co_await StartChildAsync(subagent, started);
  if (failure) context_.log.Log(recorder_log::kLogSubagentChildAskedAgain, subagent.agent_id, *failure);
}

asio::awaitable<std::optional<std::string>> SubagentScanLoop::StartChildAsync(const FoundSubagent& subagent,
                                                                              bool& started) {
  const std::optional<std::string> vendor = lister_->ChildVendor();
  if (!vendor) co_return std::nullopt;
  RecordingSource child{.session_id = session_id_,
                        .agent_id = subagent.agent_id,
                        .transcript_path = subagent.transcript_path,
                        .vendor = *vendor,
                        .cwd = ""};
  const std::string key = child.Key();
  try {
    started = co_await context_.host.StartChildAsync(std::move(child), context_.log);
  } catch (const std::exception& error) {
    co_return std::string(error.what());
  }
  if (started) children_.insert(key);
  co_return std::nullopt;
}

void SubagentScanLoop::Finish(const FoundSubagent& subagent, bool started) {
  pending_.erase(subagent.key);
  done_.insert(subagent.key);
  if (started) started_.insert(subagent.key);
  lister_->Done(subagent, started, context_.log);
}

void SubagentScanLoop::Failed(const Error& error) {
  if (last_failure_ == error.message) return;
  last_failure_ = error.message;
  context_.log.Log(recorder_log::kLogSubagentScanEnded, error.message);
}

}  // namespace drav
