// Cutting a hosted session's envelopes into batches: the forwarder's drain
// filter and size estimate against writing the same envelopes as the
// batch's JSON. Goal: the estimate costs a tenth of the writing it stands
// in for or less, so batching never serialises.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/async/clock.h"
#include "core/json/json.h"
#include "daemon/acp/runtime/acp_transcript_forwarder.h"

namespace {

// A streamed turn: partials of one message, a tool call with its output,
// the final message and its usage.
std::vector<drav::AcpEventEnvelope> StreamedTurn(int turn) {
  std::vector<drav::AcpEventEnvelope> envelopes;
  const std::string item = "msg-" + std::to_string(turn);
  std::string text;
  for (int i = 0; i < 20; ++i) {
    text += "Looking at the failing test in src/module.cc: the \"expected\" value differs. ";
    drav::AcpEventEnvelope partial;
    partial.kind = "assistant_text";
    partial.item_id = item;
    partial.ephemeral = true;
    partial.text = text;
    envelopes.push_back(partial);
  }
  drav::AcpEventEnvelope call;
  call.kind = "tool_call";
  call.tool_call_id = "call-" + std::to_string(turn);
  call.tool_name = "Run ls -la";
  call.tool_input_json = R"({"command":["ls","-la"],"cwd":"/work/repo"})";
  envelopes.push_back(call);
  drav::AcpEventEnvelope result = call;
  result.kind = "tool_result";
  result.tool_result = std::string(4096, 'x');
  envelopes.push_back(result);
  drav::AcpEventEnvelope final_text;
  final_text.kind = "assistant_text";
  final_text.item_id = item;
  final_text.text = text;
  envelopes.push_back(final_text);
  drav::AcpEventEnvelope usage;
  usage.kind = "token_usage";
  usage.model = "gpt-5";
  usage.usage_input_tokens = 1200;
  usage.usage_output_tokens = 80;
  envelopes.push_back(usage);
  return envelopes;
}

std::vector<drav::AcpEventEnvelope> Stream() {
  std::vector<drav::AcpEventEnvelope> all;
  for (int turn = 0; turn < 20; ++turn) {
    for (drav::AcpEventEnvelope& envelope : StreamedTurn(turn)) all.push_back(std::move(envelope));
  }
  return all;
}

// Answers every batch with an empty acknowledgement.
class EmptyAckSender final : public drav::IAcpBatchSender {
 public:
  boost::asio::awaitable<drav::Result<drav::AcpBatchAck>> SendBatchAsync(std::vector<drav::AcpEventEnvelope>,
                                                                         drav::CancelToken) override {
    co_return drav::AcpBatchAck{};
  }
};

void BM_ForwarderBatching(benchmark::State& state) {
  boost::asio::io_context io;
  drav::BoundedChannel<drav::AcpEventEnvelope> channel(io.get_executor(), 1, drav::ChannelFull::kDropOldest);
  drav::AcpTranscriptForwarder::Setup setup{.executor = io.get_executor(),
                                            .reader = drav::MakeShared<drav::ChannelEnvelopeReader>(channel),
                                            .logger = drav::Logger("bench")};
  setup.resume = true;
  auto forwarder =
      drav::AcpTranscriptForwarder::Create(std::move(setup), drav::MakeShared<EmptyAckSender>(), drav::SystemClock())
          .value();
  const std::vector<drav::AcpEventEnvelope> stream = Stream();
  int64_t envelopes = 0;
  for (auto _ : state) {
    forwarder->AppendPending(drav::AcpTranscriptForwarder::DropSupersededEphemerals(stream));
    while (true) {
      std::vector<drav::AcpEventEnvelope> batch = forwarder->DequeuePendingBatch();
      if (batch.empty()) break;
      envelopes += static_cast<int64_t>(batch.size());
      benchmark::DoNotOptimize(batch);
    }
  }
  state.SetItemsProcessed(envelopes);
}
BENCHMARK(BM_ForwarderBatching);

void BM_WriteEnvelopeBatch(benchmark::State& state) {
  const std::vector<drav::AcpEventEnvelope> stream = Stream();
  const std::vector<drav::AcpEventEnvelope> kept = drav::AcpTranscriptForwarder::DropSupersededEphemerals(stream);
  int64_t envelopes = 0;
  for (auto _ : state) {
    std::string written = drav::json::Write(kept, drav::json::HubOptions()).value();
    benchmark::DoNotOptimize(written);
    envelopes += static_cast<int64_t>(kept.size());
  }
  state.SetItemsProcessed(envelopes);
}
BENCHMARK(BM_WriteEnvelopeBatch);

// The estimate alone over the envelopes the write above writes: the goal is
// a tenth of that write or less.
void BM_EstimateEnvelopeBatch(benchmark::State& state) {
  const std::vector<drav::AcpEventEnvelope> stream = Stream();
  const std::vector<drav::AcpEventEnvelope> kept = drav::AcpTranscriptForwarder::DropSupersededEphemerals(stream);
  int64_t envelopes = 0;
  for (auto _ : state) {
    size_t bytes = 0;
    for (const drav::AcpEventEnvelope& envelope : kept) bytes += drav::AcpTranscriptForwarder::EstimateBytes(envelope);
    benchmark::DoNotOptimize(bytes);
    envelopes += static_cast<int64_t>(kept.size());
  }
  state.SetItemsProcessed(envelopes);
}
BENCHMARK(BM_EstimateEnvelopeBatch);

}  // namespace
