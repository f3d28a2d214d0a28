#include "recording/recorder_log.h"
#include "recording/recorder_canonical_route.h"

#include <set>
#include <utility>

namespace drav {

// The state of one open, shared by its consumer and its completion.
struct RecorderCanonicalRoute::Open {
  std::shared_ptr<CanonicalRoute> route;
  int32_t generation = 0;
  int32_t line = 0;
  int32_t replayed = 0;
  std::optional<std::string> stop_reason;
  CancelToken cancel;
  CancelToken replay_token;
};

// The transport's answer, asked once per connection: an answer that lands
// after a reconnect is not kept for the new connection.
class RecorderCanonicalRoute::Asked final : public ICanonicalSupport {
 public:
  Asked(RecorderCanonicalRoute& owner, int32_t generation) : owner_(owner), generation_(generation) {}

  boost::asio::awaitable<Result<bool>> SupportsCanonicalAsync(CancelToken cancel) override {
    if (owner_.asked_) co_return owner_.supported_;
    Result<bool> answer = co_await owner_.transport_.SupportsCanonicalAsync(cancel);
    if (answer && generation_ == owner_.generation_) {
      owner_.asked_ = true;
      owner_.supported_ = *answer;
    }
    co_return answer;
  }

 private:
  RecorderCanonicalRoute& owner_;
  int32_t generation_;
};

RecorderCanonicalRoute::RecorderCanonicalRoute(IRecorderTransport& transport, const RecordingSource& source,
                                               const Clock& time, RecorderLog& log, const LineCaptureDecider& capture)
    : transport_(transport), source_(source), time_(time), log_(log), capture_(capture) {}

json::DateTimeOffset RecorderCanonicalRoute::Now() const {
  return json::DateTimeOffset::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time_.UtcNow().time_since_epoch()).count());
}

void RecorderCanonicalRoute::Reset() {
  ++generation_;
  asked_ = false;
  supported_ = false;
  raw_ = false;
  failed_once_ = false;
  failed_line_ = 0;
  route_.reset();
}

boost::asio::awaitable<Result<RecorderCanonicalRoute::ReplayPlan>> RecorderCanonicalRoute::OpenAsync(
    int32_t line, CancelToken cancel) {
  if (raw_ || route_) co_return ReplayPlan{};
  const int32_t generation = generation_;
  // The recorder's transport sends batches over the hub.
  const CanonicalRouteFacts facts{.vendor = std::string_view(source_.vendor),
                                  .session_id = source_.session_id,
                                  .agent_id = source_.agent_id,
                                  .decider = capture_,
                                  .wire = json::HubOptions().escaping};
  Asked asked(*this, generation);
  Result<std::unique_ptr<CanonicalRoute>> chosen = co_await CanonicalRoute::ChooseAsync(facts, asked, cancel);
  if (!chosen) {
    if (chosen.error().IsCancelled() && cancel.IsCancelled()) co_return ReplayPlan{};
    co_return chosen.error();
  }
  if (generation != generation_) co_return ReplayPlan{};
  std::shared_ptr<CanonicalRoute> route = std::move(*chosen);
  if (!route) co_return ReplayPlan{};
  if (line == 0) {
    Install(route, generation, std::nullopt);
    co_return ReplayPlan{};
  }

  auto open = std::make_shared<Open>();
  open->route = std::move(route);
  open->generation = generation;
  open->line = line;
  open->cancel = cancel;
  co_return ReplayPlanFor(std::move(open));
}

RecorderCanonicalRoute::ReplayPlan RecorderCanonicalRoute::ReplayPlanFor(std::shared_ptr<Open> open) {
  ReplayPlan plan;
  plan.wants_replay = true;
  plan.consumer_for = [this, open](CancelToken token) {
    open->replay_token = token;
    TranscriptReplayConsumer consumer;
    consumer.on_line = [this, open](std::string_view text) {
      Result<bool> kept = open->route->Replay(text, open->replayed, Now(), open->replay_token);
      if (kept && *kept) {
        ++open->replayed;
        return false;
      }
      const std::string number = std::to_string(open->replayed);
      open->stop_reason = kept ? "Redacting line " + number + " to tell whether its capture kept it ran out of time"
                               : "Line " + number + " could not be projected: " + CanonicalEncodingCause(kept.error());
      return true;
    };
    return consumer;
  };
  plan.complete = [this, open] {
    if (open->cancel.IsCancelled()) return;
    std::optional<std::string> refusal = open->stop_reason;
    if (!refusal && open->replayed != open->line) {
      refusal = open->replay_token.IsCancelled()
                    ? "Projecting the lines before line " + std::to_string(open->line) + " ran out of time at line " +
                          std::to_string(open->replayed)
                    : "The transcript has " + std::to_string(open->replayed) + " of the " +
                          std::to_string(open->line) + " lines before the cursor";
    }
    Install(open->route, open->generation, refusal);
  };
  return plan;
}

void RecorderCanonicalRoute::Install(const std::shared_ptr<CanonicalRoute>& route, int32_t generation,
                                     const std::optional<std::string>& refusal) {
  if (generation != generation_) return;
  if (refusal) {
    raw_ = true;
    log_.Log(recorder_log::kLogRouteRaw, *refusal);
    return;
  }
  route_ = route;
}

void RecorderCanonicalRoute::GoRaw(const std::shared_ptr<CanonicalRoute>& route, const std::string& reason) {
  if (route != route_) return;
  route_.reset();
  raw_ = true;
  log_.Log(recorder_log::kLogRouteRaw, reason);
}

void RecorderCanonicalRoute::Failed(const std::shared_ptr<CanonicalRoute>& route, int32_t line) {
  if (route != route_) return;
  route_.reset();
  if (failed_once_ && failed_line_ == line) {
    raw_ = true;
    log_.Log(recorder_log::kLogRouteFailedTwice, line);
    return;
  }
  failed_once_ = true;
  failed_line_ = line;
}

void RecorderCanonicalRoute::LogDropped(const TranscriptBatch& chunk, const LineStamps& stamps,
                                        const CanonicalTranscriptBatch& batch) {
  if (!chunk.line_numbers) return;
  std::optional<std::set<int32_t>> stamped;
  for (int32_t number : *chunk.line_numbers) {
    if (!stamps.contains(number)) continue;
    if (!stamped) {
      stamped.emplace();
      for (const CanonicalBatchEvent& event : batch.events) {
        if (event.stamp) stamped->insert(event.line);
      }
    }
    if (!stamped->contains(number)) {
      log_.Log(recorder_log::kLogStampDropped, number);
    }
  }
}

boost::asio::awaitable<Result<bool>> RecorderCanonicalRoute::TrySendAsync(const TranscriptBatch& chunk,
                                                                          const LineStamps* stamps, int32_t line,
                                                                          CancelToken cancel) {
  std::shared_ptr<CanonicalRoute> route = route_;
  if (!route || !route->canonical() || chunk.lines.empty()) co_return false;
  Result<std::shared_ptr<const CanonicalTranscriptBatch>> batch = route->Encode(chunk, stamps, Now());
  if (!batch) {
    const std::string first = chunk.line_numbers ? std::to_string(chunk.line_numbers->front()) : "";
    const std::string last = chunk.line_numbers ? std::to_string(chunk.line_numbers->back()) : "";
    GoRaw(route, "Lines " + first + "-" + last + " could not be projected: " + CanonicalEncodingCause(batch.error()));
    co_return false;
  }
  for (const CanonicalBatchAssembler::Rejection& rejected : route->TakeRejections()) {
    log_.Warn("Line " + std::to_string(rejected.line) + " could not be projected: " + rejected.reason +
               "; it is sent without events");
  }
  if (stamps != nullptr) LogDropped(chunk, *stamps, **batch);
  // The batch stays alive across the send even if the route re-encodes.
  std::shared_ptr<const CanonicalTranscriptBatch> sending = *batch;
  Result<CanonicalSendResult> result = co_await transport_.SendCanonicalBatchAsync(*sending, cancel);
  if (!result) {
    Failed(route, line);
    co_return result.error();
  }
  if (result->unsupported) {
    route->FallBack();
    GoRaw(route, "The server refused a canonical batch as unsupported");
    co_return false;
  }
  route->Acknowledged();
  co_return true;
}

}  // namespace drav
