/*
 * Drives an agent in a pseudo-terminal by typing into it and reading what it prints. Messages go
 * through the queue, while keys, raw bytes and resubmits take the input lane themselves, so that
 * writes do not mix. ReadOutputAsync feeds each chunk to the screen state, whose dialog and mouse
 * findings decide whether some later input is written. The same read reports the end of the
 * output, so WaitForEndAsync depends on someone reading.
 */
#include "daemon/runtimes/pty_hosted_agent_runtime.h"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/spawn.h"
#include "core/contracts/vendor_facts.h"
#include "core/control/terminal_scroll_key.h"

namespace drav {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// A carriage return or a line feed anywhere counts: "ls\r" can submit, "ls" cannot.
bool CanSubmit(std::string_view bytes) { return bytes.find_first_of("\r\n") != std::string_view::npos; }

InputAttribution DispatchStamp(const PtyRuntimeSettings& settings, const json::Guid& dispatch_id) {
  // Without an agent id the dispatch id is dropped as well, so an input carries both or neither.
  if (!settings.agent_id) return InputAttribution{};
  return InputAttribution{dispatch_id, settings.agent_id, false};
}

}  // namespace

Result<Shared<PtyHostedAgentRuntime>> PtyHostedAgentRuntime::Create(asio::any_io_executor executor,
                                                                    Shared<IPtyProcess> process, const Clock& clock,
                                                                    Logger logger,
                                                                    Shared<const IPersonTextClassifier> person_text,
                                                                    PtyRuntimeSettings settings) {
  // With an input log, an absent and an empty agent id are both refused, since DispatchStamp needs
  // the id to attribute a dispatch. Without a log the id may be missing.
  if (settings.input_log && (!settings.agent_id || settings.agent_id->empty())) {
    Error error =
        Error::Make(ErrorReason::kArgument, "A recorded session's runtime names the agent its dispatches go to");
    error.subject = "agentId";
    return error;
  }
  return MakeShared<PtyHostedAgentRuntime>(std::move(executor), std::move(process), clock, std::move(logger),
                                           person_text, std::move(settings));
}

// Each helper is built from the ones before it: the lane needs the screen, the launch needs both,
// and the queue needs all three. Members initialize in the order of their declaration, whatever
// the order written here, so the declarations must keep this sequence.
PtyHostedAgentRuntime::PtyHostedAgentRuntime(asio::any_io_executor executor, Shared<IPtyProcess> process,
                                             const Clock& clock, Logger logger,
                                             Shared<const IPersonTextClassifier> person_text,
                                             PtyRuntimeSettings settings)
    : process_(std::move(process)),
      logger_(std::move(logger)),
      person_text_(person_text),
      settings_(std::move(settings)),
      screen_(executor, clock, settings_.ready_on_bracketed_paste),
      lane_(executor, *process_, clock, screen_, *person_text_, settings_),
      launch_(*process_, clock, screen_, lane_, settings_, logger_),
      messages_(*process_, screen_, lane_, launch_, settings_, logger_) {}

// ---- signals from the orchestrator ----

void PtyHostedAgentRuntime::NoteTerminalDialog(bool showing) { screen_.NoteDialog(showing); }

void PtyHostedAgentRuntime::NotePromptShown(bool shown) { screen_.NotePromptShown(shown); }

void PtyHostedAgentRuntime::NoteSessionStarted() { launch_.NoteSessionStarted(); }

void PtyHostedAgentRuntime::NoteTurnRelayed() {
  lane_.NoteTurnRelayed();
  launch_.NoteTurnRelayed();
}

// ---- the launch prompt ----

Result<void> PtyHostedAgentRuntime::DeliverLaunchPrompt(std::string prompt,
                                                        std::optional<json::Guid> launch_dispatch_id) {
  // Claims the delivery before anything is spawned, so a refusal reaches the caller directly and
  // no task starts.
  Result<Completion<LaunchPromptOutcome>> delivery = launch_.BeginDelivery();
  if (!delivery) return delivery.error();
  InputAttribution stamp;
  if (launch_dispatch_id) stamp = DispatchStamp(settings_, *launch_dispatch_id);
  // The delivery completes its outcome itself.
  auto run = [](std::shared_ptr<PtyHostedAgentRuntime> self, std::string text,
                InputAttribution stamp) -> asio::awaitable<void> {
    (void)co_await self->launch_.DeliverAsync(std::move(text), std::move(stamp));
  };
  // The coroutine outlives the lambda object, so it takes all it needs as parameters instead of
  // captures, and its shared pointer keeps the runtime alive until the delivery ends. Success
  // below means that the delivery was started, not that the prompt was written.
  Spawn(lane_.Executor(), "launch prompt delivery", run(shared_from_this(), std::move(prompt), stamp));
  return Result<void>();
}

Result<void> PtyHostedAgentRuntime::HoldInputUntilReady() {
  Result<std::optional<Completion<bool>>> hold = launch_.BeginHold();
  if (!hold) return hold.error();
  // An empty optional means there is nothing to wait for; a completion is one that the task below
  // has to settle.
  if (!*hold) return Result<void>();
  auto run = [](std::shared_ptr<PtyHostedAgentRuntime> self, Completion<bool> readiness) -> asio::awaitable<void> {
    Result<bool> settled = co_await self->launch_.WaitForStartupToSettleAsync(self->lane_.StopToken());
    // A disposed runtime holds nothing back.
    readiness.TrySet(settled ? *settled : true);
  };
  Spawn(lane_.Executor(), "terminal startup hold", run(shared_from_this(), **hold));
  return Result<void>();
}

bool PtyHostedAgentRuntime::LaunchPromptUnconfirmed() const { return launch_.Unconfirmed(); }

std::optional<Completion<Done>> PtyHostedAgentRuntime::LaunchPromptOverdue() const { return launch_.Overdue(); }

// ---- typed messages ----

PtyMessageQueue::Enqueued PtyHostedAgentRuntime::SendUserInput(std::string text) {
  return messages_.Enqueue(shared_from_this(), std::move(text), InputAttribution{});
}

asio::awaitable<Result<void>> PtyHostedAgentRuntime::SendUserInputAsync(std::string text) {
  // The returned write is dropped, so success here means enqueued, and a write that fails later
  // does not show in this answer.
  SendUserInput(std::move(text));
  co_return Result<void>();
}

asio::awaitable<Result<void>> PtyHostedAgentRuntime::SendUserInputAndWaitForWriteAsync(std::string text) {
  PtyMessageQueue::Enqueued enqueued = SendUserInput(std::move(text));
  Result<Done> written = co_await enqueued.write.Wait();
  if (!written) co_return written.error();
  co_return Result<void>();
}

asio::awaitable<Result<void>> PtyHostedAgentRuntime::SendOwnerInputAsync(std::string text) {
  // Only the last flag sets this apart from plain input. It too answers before the write is known
  // to have happened.
  messages_.Enqueue(shared_from_this(), std::move(text), InputAttribution{std::nullopt, std::nullopt, true});
  co_return Result<void>();
}

asio::awaitable<InputAdmissionResult> PtyHostedAgentRuntime::SendDispatchedInputAsync(std::string text,
                                                                                      json::Guid dispatch_id) {
  // Subscribed before the text is enqueued, so that a dialog opening in between is not missed and
  // the wait below does not last as long as that dialog.
  Completion<Done> appeared = screen_.NextDialog();
  PtyMessageQueue::Enqueued enqueued =
      messages_.Enqueue(shared_from_this(), std::move(text), DispatchStamp(settings_, dispatch_id));
  // A message that had to queue is admitted with its write still open, without waiting for its
  // turn.
  if (enqueued.queued) co_return std::optional<InputWrite>(enqueued.write);
  // Resumes on whichever comes first. The other wait is cancelled, but not the write itself.
  co_await (enqueued.write.Wait() || appeared.Wait());
  // A dialog came first: the write goes on behind it.
  if (!enqueued.write.IsDone()) co_return std::optional<InputWrite>(enqueued.write);
  co_return InputAdmission::Of(enqueued.write);
}

CompactionStart PtyHostedAgentRuntime::StartCompaction(json::Guid dispatch_id) {
  if (!HostedVendorTraits::Of(settings_.vendor).compacts_on_command) {
    return CompactionStart{std::nullopt, std::nullopt, CompactionStart::Kind::kUnsupported};
  }
  // Refused instead of queued while a dialog shows. An unsupported vendor has been reported before
  // this, dialog or not.
  if (screen_.DialogShows()) return CompactionStart{std::nullopt, std::nullopt, CompactionStart::Kind::kPromptOpen};
  PtyMessageQueue::Enqueued enqueued =
      messages_.Enqueue(shared_from_this(), "/compact", DispatchStamp(settings_, dispatch_id));
  // Only the typing of the command can be awaited; the end of the compaction is left empty.
  return CompactionStart{enqueued.write, std::nullopt, CompactionStart::Kind::kStarted};
}

asio::awaitable<bool> PtyHostedAgentRuntime::ResubmitAsync(std::function<bool()> still_wanted) {
  // When the lane is not free within the limit the answer is false, and there is nothing to
  // release.
  if (disposed_ || !co_await lane_.TakeLaneWithinAsync(PtyInputLane::kLaneRetakeLimit)) co_return false;
  bool written = false;
  // Checked only with the lane held, because a stop, a dialog or a change of mind may have come
  // during the wait, and Enter pressed in an open dialog could answer it. An empty still_wanted
  // counts as yes.
  if (!lane_.StopRequested() && !screen_.DialogShows() && (!still_wanted || still_wanted())) {
    written = co_await lane_.WriteSubmitCarriageReturnAsync();
  }
  lane_.Release();
  co_return written;
}

// ---- keys, raw input, stop ----

asio::awaitable<Result<void>> PtyHostedAgentRuntime::SendSpecialKeyAsync(std::string key) {
  std::optional<std::string> wheel;
  // A key with the scroll prefix that does not decode goes on to the named-key map. If that gives
  // no bytes either, the call succeeds without taking the lane.
  if (key.starts_with(TerminalScrollKey::kPrefix)) wheel = TerminalScrollKey::TryDecode(key);
  const std::string bytes = wheel ? *wheel : SpecialKeyMap::ToBytes(key);
  if (bytes.empty()) co_return Result<void>();
  if (!co_await lane_.AcquireAsync()) co_return Error::Cancelled();
  Result<void> written;
  if (wheel) {
    // Wheel bytes are meant for a program that asked for mouse reports. Otherwise they are
    // dropped, and the call still answers success because the result keeps its default.
    if (screen_.IsMouseReporting() && !lane_.Gone()) {
      written = co_await process_->WriteAsync(bytes);
    } else {
      logger_.Log(kLogWheelDropped);
    }
  } else {
    // Unlike a wheel movement, a key counts as input from outside the queue, and this is noted
    // before the agent can react to it.
    lane_.NoteOutOfLaneInput();
    if (CanSubmit(bytes)) lane_.SuspendInputLog("a special key that can submit reached the terminal");
    written = co_await process_->WriteAsync(bytes);
  }
  lane_.Release();
  co_return written;
}

asio::awaitable<Result<void>> PtyHostedAgentRuntime::SendRawInputAsync(std::string bytes) {
  if (!co_await lane_.AcquireAsync()) co_return Error::Cancelled();
  Result<void> written;
  if (!bytes.empty()) {
    // A terminal's automatic answers to queries are not a person typing.
    if (!TerminalReply::IsOnlyReplies(bytes)) {
      lane_.NoteOutOfLaneInput();
      if (CanSubmit(bytes)) lane_.SuspendInputLog("raw input that can submit reached the terminal");
    }
    // Automatic replies are written as well; they only skip the bookkeeping. The move comes last
    // because the checks above still read the bytes.
    written = co_await process_->WriteAsync(std::move(bytes));
  }
  lane_.Release();
  co_return written;
}

asio::awaitable<void> PtyHostedAgentRuntime::RequestGracefulStopAsync() {
  // Flagged before waiting for the lane, so that a resubmit which gets the lane first sees the
  // stop and writes nothing.
  lane_.RequestStop();
  launch_.NoteEnding();
  // The wait is bounded, so a writer that holds on to the lane cannot hold up the stop.
  const bool taken = !disposed_ && co_await lane_.TakeLaneWithinAsync(kStopLaneLimit);
  std::optional<int64_t> entry;
  if (taken) {
    // The entry is opened before the write and closed by Settle below; without the lane it stays
    // empty.
    entry = lane_.Pending(InputAttribution{}, "/exit");
  } else {
    lane_.SuspendInputLog("a stop wrote to the terminal without the input lane");
  }
  co_await process_->WriteAsync("/exit");
  co_await lane_.SubmitAsync(nullptr);
  lane_.Settle(entry, true, true);
  // Released only if taken here, or another holder would lose the lane in the middle of its write.
  if (taken) lane_.Release();
}

// ---- output and the process ----

asio::awaitable<std::optional<TerminalChunk>> PtyHostedAgentRuntime::ReadOutputAsync(CancelToken cancel) {
  Result<std::optional<std::string>> chunk = co_await process_->ReadOutputAsync(cancel);
  if (!chunk || !*chunk) {
    // The end (or the reader's failure), not a cancelled read.
    if (chunk || chunk.error().code != ErrorReason::kCancelled) {
      // A cancelled read skips this, so the output counts as still open and a later read can go
      // on.
      launch_.NoteEnding();
      output_ended_.Set(Done{});
    }
    co_return std::nullopt;
  }
  // The screen state takes in the chunk before the caller sees it, and before the next line moves
  // the string away.
  screen_.NoteOutput(**chunk);
  co_return std::make_shared<const std::string>(std::move(**chunk));
}

asio::awaitable<void> PtyHostedAgentRuntime::WaitForEndAsync(CancelToken cancel) {
  if (output_ended_.IsSet()) co_return;
  Completion<Done> ended = output_ended_.Get(lane_.Executor());
  // The result is ignored, so a caller that must tell the end from a cancellation has to check its
  // own token.
  co_await ended.Wait(cancel);
}

asio::awaitable<void> PtyHostedAgentRuntime::WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) {
  std::optional<std::chrono::milliseconds> bound;
  // The cast cuts toward zero: 1,500,000 ns becomes 1 ms and 999,999 ns becomes 0 ms. An absent
  // limit stays absent.
  if (limit) bound = std::chrono::duration_cast<std::chrono::milliseconds>(*limit);
  co_await process_->WaitForExitAsync(bound);
}

asio::awaitable<void> PtyHostedAgentRuntime::TerminateAsync(std::optional<std::chrono::nanoseconds> grace) {
  std::optional<std::chrono::milliseconds> bound;
  if (grace) bound = std::chrono::duration_cast<std::chrono::milliseconds>(*grace);
  co_await process_->TerminateAsync(bound);
}

asio::awaitable<void> PtyHostedAgentRuntime::DisposeAsync() {
  if (disposed_) co_return;
  // Set before the first suspension, so an overlapping call returns at once, without waiting for
  // this one to finish.
  disposed_ = true;
  // Every wait on the stop token, including the lane's waiters, ends with
  // cancellation.
  lane_.Close();
  // Comes after the lane is closed, so that its waiters are told to end before the process is
  // disposed of.
  co_await process_->DisposeAsync();
}

}  // namespace drav
