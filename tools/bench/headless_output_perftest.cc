// The event readers of the Pi and OpenCode one-shot runs over their JSON
// event streams (lines in the shape the programs print: text deltas, message
// and step ends with usage, a final agent_end), against Boost.JSON's parse of
// the same lines into its DOM: what any reader that looks at every value
// pays at least. The goal is at least 0.8x Boost.JSON's throughput.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "core/harness/opencode/opencode_json_events.h"
#include "core/harness/pi/pi_json_events.h"
#include "tools/bench/peer_ratio.h"

namespace {

// Two fixed patterns of JSON lines are repeated into in-memory streams, and two benchmarks walk
// those same streams: one through the event readers, one through a full parse per line. Both
// streams are built once, on first use, and then shared read-only, so the two sides see identical
// input. Each benchmark times its loop under a figure name, and the ratio object pairs those two
// names. The 32 MiB here is the target for both streams together, half for each.
constexpr size_t kHeadlessStreamBytes = size_t{32} << 20;

std::vector<std::string> PiStreamLines() {
  const std::string delta =
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"The cart )"
      R"(total is computed in totals.ts by summing line prices"},"message":{"role":"assistant","content":[]}})";
  const std::string end =
      R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"The cart total is )"
      R"(computed in totals.ts by summing line prices and applying the discount last."}],"stopReason":"stop",)"
      R"("model":"stand-in","usage":{"input":1200,"output":85,"cacheRead":640,"cacheWrite":0,"cost":{"total":0.0042}}}})";
  const std::string agent_end =
      R"({"type":"agent_end","messages":[{"role":"user","content":"where is the total computed"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"In totals.ts."}],"stopReason":"stop","model":"m",)"
      R"("usage":{"input":1200,"output":85,"cacheRead":640,"cacheWrite":0,"cost":{"total":0.0042}}}]})";
  // Four of the six lines are text deltas, so the short update line dominates the count, while
  // each pass still holds one message end and one final event.
  return {delta, delta, delta, delta, end, agent_end};
}

std::vector<std::string> OpenCodeStreamLines() {
  return {
      R"({"type":"step_start","timestamp":1767100000000,"sessionID":"ses_1","part":{"id":"prt_1","type":"step-start"}})",
      R"({"type":"text","timestamp":1767100000100,"sessionID":"ses_1","part":{"id":"prt_2","type":"text","text":)"
      R"("The cart total is computed in totals.ts by summing line prices and applying the discount last.",)"
      R"("time":{"start":1767100000050,"end":1767100000100}}})",
      R"({"type":"step_finish","timestamp":1767100000200,"sessionID":"ses_1","part":{"id":"prt_3","type":)"
      R"("step-finish","reason":"stop","cost":0.0042,"tokens":{"input":1200,"output":85,"reasoning":12,)"
      R"("cache":{"read":640,"write":0}}}})",
  };
}

struct HeadlessStream {
  std::vector<std::string> lines;
  size_t bytes = 0;
};

// Appends whole passes of the pattern until the stream reaches 16 MiB, so it can overshoot by up
// to one pass but never ends mid-pattern. The pattern must not be empty, or the byte count would
// never grow and the loop would not end.
HeadlessStream Repeat(const std::vector<std::string>& pattern) {
  HeadlessStream stream;
  while (stream.bytes < kHeadlessStreamBytes / 2) {
    for (const std::string& line : pattern) {
      stream.lines.push_back(line);
      // The extra byte stands for the newline that ends a line in a real stream; the stored
      // strings do not contain it.
      stream.bytes += line.size() + 1;
    }
  }
  return stream;
}

const HeadlessStream& PiStream() {
  static const HeadlessStream stream = Repeat(PiStreamLines());
  return stream;
}
const HeadlessStream& OpenCodeStream() {
  static const HeadlessStream stream = Repeat(OpenCodeStreamLines());
  return stream;
}

const drav::bench::PeerRatio kHeadlessOutputRatio("headless event readers", "boost.json parse");

void BM_HeadlessEventReaders(benchmark::State& state) {
  // Touching both streams first builds them before the timer starts; otherwise the first iteration
  // would pay for filling 32 MiB.
  PiStream();
  OpenCodeStream();
  drav::bench::LoopTimer timer(state, "headless event readers");
  for (auto _ : state) {
    // Fresh readers for each iteration, so no state carries over from the previous pass.
    drav::PiJsonEvents pi;
    for (const std::string& line : PiStream().lines) pi.Accept(line);
    drav::OpenCodeJsonEvents opencode;
    for (const std::string& line : OpenCodeStream().lines) opencode.Accept(line);
    benchmark::DoNotOptimize(pi.usage);
    benchmark::DoNotOptimize(opencode.usage);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (PiStream().bytes + OpenCodeStream().bytes)));
}
BENCHMARK(BM_HeadlessEventReaders)->Unit(benchmark::kMillisecond);

void BM_BoostJsonParse(benchmark::State& state) {
  PiStream();
  OpenCodeStream();
  drav::bench::LoopTimer timer(state, "boost.json parse");
  for (auto _ : state) {
    size_t values = 0;
    for (const HeadlessStream* stream : {&PiStream(), &OpenCodeStream()}) {
      for (const std::string& line : stream->lines) {
        // With an error code the parse reports bad input without throwing; the value is then null
        // and adds nothing to the count. Each DOM is also freed inside the timed loop.
        boost::system::error_code error;
        boost::json::value value = boost::json::parse(line, error);
        values += value.is_object() ? 1 : 0;
      }
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (PiStream().bytes + OpenCodeStream().bytes)));
}
BENCHMARK(BM_BoostJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace
