#include "daemon/hub/agent_run_event_pump.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/await_all.h"

namespace drav {

namespace asio = boost::asio;

namespace {

std::string EventTypeName(const AgentRunEvent& event) {
  return std::visit(
      [](const auto& record) -> std::string {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, AgentRunStarted>) return "AgentRunStarted";
        if constexpr (std::is_same_v<Record, AgentRunStopped>) return "AgentRunStopped";
        if constexpr (std::is_same_v<Record, PolicyDecisionEventV1>) return "PolicyDecisionEventV1";
        if constexpr (std::is_same_v<Record, PolicySnapshotUploadV1>) return "PolicySnapshotUploadV1";
        return "AgentRunHeartbeat";
      },
      event);
}

}  // namespace

AgentRunEventPump::AgentRunEventPump(AgentRunEventQueue& queue, std::string server_url, HttpClient client,
                                     Shared<ICredentialSource> credentials, const Clock& clock, Logger logger)
    : queue_(queue),
      client_(std::move(client)),
      credentials_(std::move(credentials)),
      clock_(clock),
      logger_(std::move(logger)) {
  while (!server_url.empty() && server_url.back() == '/') server_url.pop_back();
  events_url_prefix_ = server_url + "/api/agent-runs/";
}

bool AgentRunEventPump::IsRetryable(int status) { return status == 401 || status == 408 || status == 429 || status >= 500; }

asio::awaitable<void> AgentRunEventPump::RunAsync(CancelToken token) {
  running_ = true;
  struct Stopped {
    AgentRunEventPump& pump;
    ~Stopped() {
      pump.running_ = false;
      pump.stopped_.Pulse();
    }
  } stopped{*this};
  std::vector<asio::awaitable<void>> lanes;
  lanes.reserve(kMaxPostsInFlight);
  for (size_t i = 0; i < kMaxPostsInFlight; ++i) lanes.push_back(LaneAsync(token));
  co_await AwaitAll(std::move(lanes));
}

asio::awaitable<void> AgentRunEventPump::LaneAsync(CancelToken token) {
  while (!token.IsCancelled()) {
    std::optional<AgentRunEventQueue::Pending> pending;
    KeyedAsyncGate::Releaser agent_turn;
    {
      std::optional<AsyncGate::Permit> taking = co_await taking_.EnterAsync(token);
      if (!taking) co_return;
      pending = co_await queue_.DequeueAsync(token);
      if (!pending) co_return;
      Result<KeyedAsyncGate::Releaser> turn = co_await agents_in_flight_.EnterAsync(pending->agent_id, token);
      if (!turn) co_return;
      agent_turn = std::move(*turn);
    }
    const std::string event_type = EventTypeName(pending->event);
    Result<std::string> body = AgentRunEventQueue::Serialize(pending->event);
    if (!body) {
      logger_.Log(kLogSerializationFailed, event_type, pending->agent_id);
      continue;
    }
    co_await DeliverAsync(pending->agent_id, event_type, *body, token);
  }
}

asio::awaitable<void> AgentRunEventPump::WaitStoppedAsync() {
  const uint64_t seen = stopped_.Version();
  if (!running_) co_return;
  co_await stopped_.WaitBeyond(seen);
}

void AgentRunEventPump::Dispose() { disposed_.Cancel(); }

asio::awaitable<void> AgentRunEventPump::DeliverAsync(const std::string& agent_id, const std::string& event_type,
                                                      const std::string& body, CancelToken token) {
  std::chrono::seconds delay = kFirstDelay;
  int attempts = 0;
  for (;;) {
    bool fresh_token = false;
    Result<HttpResponse> answer = co_await PostAsync(agent_id, body, token, &fresh_token);
    if (token.IsCancelled() || disposed_.IsCancelled()) co_return;
    if (answer) {
      const int status = answer->status;
      if (IsSuccessStatus(status)) co_return;
      if (!IsRetryable(status)) {
        logger_.Log(kLogRefused, event_type, agent_id, status);
        co_return;
      }
      // A 401 whose token was replaced is retried for free; signed out (no
      // token, or the same one again) it counts, so the queue never stalls.
      const bool counted = status != 401 || !fresh_token;
      if (counted && ++attempts >= kMaxAttempts) {
        logger_.Log(kLogRetriesExhausted, event_type, agent_id, status, attempts);
        co_return;
      }
      logger_.Log(kLogRetrying, event_type, agent_id, status, delay.count());
    } else {
      logger_.Log(kLogTransportFailed, event_type, agent_id, delay.count());
    }
    if (!co_await clock_.Wait(delay, token)) co_return;
    delay = std::min(delay * 2, kMaxDelay);
  }
}

asio::awaitable<Result<HttpResponse>> AgentRunEventPump::PostAsync(const std::string& agent_id,
                                                                   const std::string& body, CancelToken outer,
                                                                   bool* fresh_token) {
  if (disposed_.IsCancelled()) co_return Error::Cancelled();
  // Disposal ends the post as well as the caller's token.
  const CancelSource post = CancelSource::LinkedTo(outer);
  const CancelRegistration on_dispose = disposed_.Token().OnCancel([post] { post.Cancel(); });
  const CancelToken token = post.Token();
  std::optional<std::string> bearer;
  Result<CredentialState> state = co_await credentials_->ResolveAsync(token);
  if (state) bearer = state->bearer;
  HttpRequest request;
  request.method = "POST";
  request.url = events_url_prefix_ + agent_id + "/events";
  request.headers.Set("Content-Type", "application/json; charset=utf-8");
  if (bearer) request.headers.Set("Authorization", "Bearer " + *bearer);
  request.body = body;
  Result<HttpResponse> answer = co_await client_.SendAsync(std::move(request), token);
  // The rejected token goes back, so the next attempt gets a fresh one.
  if (answer && answer->status == 401 && bearer) {
    Result<CredentialState> rotated = co_await credentials_->RotateAsync(bearer, token);
    if (fresh_token) *fresh_token = rotated && rotated->bearer && *rotated->bearer != *bearer;
  }
  co_return answer;
}

asio::awaitable<Result<void>> AgentRunEventPump::PostDirectAsync(std::string agent_id, AgentRunEvent event) {
  Result<std::string> body = AgentRunEventQueue::Serialize(event);
  if (!body) co_return body.error();
  Result<HttpResponse> answer = co_await PostAsync(agent_id, *body, {});
  if (!answer) co_return answer.error();
  if (!IsSuccessStatus(answer->status)) {
    co_return Error::Make(ErrorReason::kIo, "the server answered the run event with status " + std::to_string(answer->status));
  }
  co_return Result<void>();
}

}  // namespace drav
