#pragma once

// The posting side of the agent-run event queue: one pump posts the queued
// events in order to "<server>/api/agent-runs/<agent id>/events", retrying
// with a growing delay (1 s doubling to 30 s). Only the server's answers
// count towards the 15 attempts an event gets, and a 401 only when no fresh
// token came back for the refused one; an unreachable server is retried for
// as long as the pump runs. The pump waits on the queue while it is empty.
// The run-stopped report at shutdown bypasses the queue (PostDirectAsync).
//
// Up to kMaxPostsInFlight events are posted at once, each on a kept-alive
// connection of its own (or a stream of one connection where the server
// speaks HTTP/2), so a burst of events of many agents (every agent's
// heartbeat) costs a few round trips instead of one per event, and their
// answers are read together. An agent's events still go out one after
// another in queue order: an event waits for its agent's earlier one to be
// handled, and nothing behind it is taken meanwhile.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/async/change_signal.h"
#include "core/async/clock.h"
#include "core/async/keyed_async_gate.h"
#include "core/base/shared.h"
#include "core/http/credentials.h"
#include "core/http/http_handler.h"
#include "core/logging/log.h"
#include "daemon/hub/agent_run_event_queue.h"
#include "daemon/hub/hub_reports.h"

namespace drav {

class AgentRunEventPump final : public IAgentRunEventPoster {
 public:
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kMaxDelay{30};
  static constexpr int kMaxAttempts = 15;
  static constexpr size_t kMaxPostsInFlight = 8;

  static constexpr LogMessage kLogSerializationFailed{
      12223, LogLevel::kWarning, "LogSerializationFailed", "Failed to serialize {EventType} for agent {AgentId}, dropping event"};
  static constexpr LogMessage kLogRefused{
      12224, LogLevel::kWarning, "LogRefused",
      "Server refused {EventType} for agent {AgentId} with status {StatusCode}, dropping event"};
  static constexpr LogMessage kLogRetriesExhausted{
      12225, LogLevel::kWarning, "LogRetriesExhausted",
      "Server answered {EventType} for agent {AgentId} with status {StatusCode} {Attempts} times, dropping event"};
  static constexpr LogMessage kLogRetrying{
      12226, LogLevel::kWarning, "LogRetrying",
      "Server answered {EventType} for agent {AgentId} with status {StatusCode}, retrying in {Delay}s"};
  static constexpr LogMessage kLogTransportFailed{12227, LogLevel::kWarning, "LogTransportFailed",
                                                  "Failed to post {EventType} for agent {AgentId}, retrying in {Delay}s"};

  // `queue` and `clock` must outlive the pump; each post's bearer comes
  // from `credentials`.
  AgentRunEventPump(AgentRunEventQueue& queue, std::string server_url, HttpClient client,
                    Shared<ICredentialSource> credentials, const Clock& clock, Logger logger);

  // Posts the queued events until `token` is cancelled, or the queue is
  // completed and every event in it handled.
  boost::asio::awaitable<void> RunAsync(CancelToken token);
  // One post outside the queue; fails unless the server answers 2xx.
  boost::asio::awaitable<Result<void>> PostDirectAsync(std::string agent_id, AgentRunEvent event) override;
  boost::asio::awaitable<void> WaitStoppedAsync() override;
  void Dispose() override;

  // 401, 408, 429 and every status from 500.
  static bool IsRetryable(int status);

 private:
  // One of the posting lanes: takes the next event in its turn and delivers
  // it, until the queue ends or `token` is cancelled.
  boost::asio::awaitable<void> LaneAsync(CancelToken token);
  boost::asio::awaitable<void> DeliverAsync(const std::string& agent_id, const std::string& event_type,
                                            const std::string& body, CancelToken token);
  // `fresh_token` (optional) tells whether a refused bearer was replaced by
  // another one.
  boost::asio::awaitable<Result<HttpResponse>> PostAsync(const std::string& agent_id, const std::string& body,
                                                         CancelToken token, bool* fresh_token = nullptr);

  AgentRunEventQueue& queue_;
  std::string events_url_prefix_;
  HttpClient client_;
  Shared<ICredentialSource> credentials_;
  const Clock& clock_;
  Logger logger_;
  // Held by the lane taking the next event, until that event's agent has
  // no earlier event in flight.
  AsyncGate taking_;
  // Held per agent while one of its events is delivered.
  KeyedAsyncGate agents_in_flight_;
  bool running_ = false;
  ChangeSignal stopped_;
  CancelSource disposed_;
};

}  // namespace drav
