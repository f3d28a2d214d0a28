#include "daemon/vendors/pi/pi_reviewer_watch.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "core/async/completion.h"
#include "core/async/event.h"
#include "core/base/ascii_text.h"
#include "daemon/vendors/pi/pi_reviewer_launch.h"
#include "daemon/vendors/pi/pi_rpc.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kPiLogEndingReviewer{1301024251, LogLevel::kWarning, "",
                                          "Pi: ending the unattended reviewer ({Reason}) (agentId={AgentId})."};
constexpr LogMessage kPiLogReapAbortIncomplete{1957202624, LogLevel::kDebug, "",
                                               "Pi: the reap's abort did not complete (agentId={AgentId}). {Error}"};
constexpr LogMessage kPiLogReapUnfinished{
    1005178392, LogLevel::kDebug, "",
    "Pi: the reap did not finish within its bounded ladder at dispose (agentId={AgentId})."};
constexpr LogMessage kPiLogDisposedActionFailed{
    1442643927, LogLevel::kWarning, "", "Pi: the runtime's disposal callback failed (agentId={AgentId}). {Error}"};

constexpr std::chrono::seconds kReapJoinSlack{1};

}  // namespace

PiReviewerWatch::PiReviewerWatch(const asio::any_io_executor& executor, PiReviewerSetup setup, const Clock& clock,
                                 ReapVerdictGate& gate, PiRpcCommandLine& commands, TaskScope& tasks,
                                 const Logger& logger, const std::string& agent_id, IHostedAgentRuntime& runtime)
    : executor_(executor),
      setup_(std::move(setup)),
      clock_(clock),
      gate_(gate),
      commands_(commands),
      tasks_(tasks),
      logger_(logger),
      agent_id_(agent_id),
      runtime_(runtime),
      ceiling_(executor, setup_.guards.round_limit, clock, *this) {}

bool PiReviewerWatch::IsCommand(std::string_view prompt) {
  const size_t first = prompt.find_first_not_of(" \t\r\n\v\f");
  return first != std::string_view::npos && prompt[first] == '/';
}

std::optional<Error> PiReviewerWatch::RefuseCommand(std::string_view prompt) {
  if (!IsCommand(prompt)) return std::nullopt;
  StartReap(kPromptIsCommand);
  return Error::Make(ErrorReason::kInvalidOperation, std::string(kPromptIsCommandText));
}

bool PiReviewerWatch::TryConsumeRoundEcho(const std::string& text) {
  auto found = std::find(rounds_.begin(), rounds_.end(), text);
  if (found == rounds_.end()) return false;
  rounds_.erase(found);
  return true;
}

void PiReviewerWatch::StartReap(std::string_view reason) {
  gate_.TryStartReap(reason, [&] {
    auto done = std::make_shared<Event>(executor_);
    tasks_.Spawn("Pi reviewer reap", RunReapAsync(std::string(reason), done));
    return done;
  });
}

asio::awaitable<void> PiReviewerWatch::RunReapAsync(std::string reason, ReapVerdictGate::Task done) {
  logger_.Log(kPiLogEndingReviewer, reason, agent_id_);
  Completion<Done> aborted(executor_);
  auto write_abort = [](PiRpcCommandLine& commands, Completion<Done> aborted) -> asio::awaitable<void> {
    Result<void> written = co_await commands.WriteAsync(PiRpc::AbortCommand(commands.NextId()));
    aborted.TrySet(written ? Result<Done>(Done{}) : Result<Done>(written.error()));
  };
  // The write outlives the grace when it is late; it ends with the
  // runtime's I/O, which the kill below cancels.
  tasks_.Spawn("Pi reviewer reap abort", write_abort(commands_, aborted));
  {
    TimeLimit grace = co_await TimeLimit::Start(clock_, setup_.guards.abort_grace, CancelToken{});
    Result<Done> written = co_await aborted.Wait(grace.Token(), Event::AsioCancellation::kIgnored);
    if (!written) logger_.Log(kPiLogReapAbortIncomplete, agent_id_, written.error().message);
  }
  co_await runtime_.TerminateAsync(kReapKillGrace);
  done->Set();
}

asio::awaitable<void> PiReviewerWatch::AwaitReapAsync(ReapVerdictGate::Task reap,
                                                      std::chrono::nanoseconds stop_budget) {
  if (!reap) co_return;
  TimeLimit limit =
      co_await TimeLimit::Start(clock_, setup_.guards.abort_grace + stop_budget + kReapJoinSlack, CancelToken{});
  if (!co_await reap->Wait(limit.Token(), Event::AsioCancellation::kIgnored)) {
    logger_.Log(kPiLogReapUnfinished, agent_id_);
  }
}

void PiReviewerWatch::Disposed() {
  try {
    PiReviewerLaunchDir::Delete(setup_.launch_dir, setup_.state_directory, logger_);
  } catch (const std::exception& e) {
    logger_.Log(kPiLogDisposedActionFailed, agent_id_, e.what());
  }
}

}  // namespace drav
