// Line dispatch of an ACP conversation: classifying a line and copying its
// id, method and params out, against a DOM parse of the same lines with
// Boost.JSON. Goal: at least as fast, with one pass over each line.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/json.hpp>

#include "daemon/acp/acp_frame.h"

namespace {

#if defined(__GLIBC__)
// As in json_contract_perftest: with glibc's default thresholds the heap's
// top is given back to the system after the 64 KiB frame and mapped afresh
// for the next one, so every iteration pays page faults that dwarf the JSON
// work (for both sides, in whichever order they run). Both run with the
// thresholds raised.
[[maybe_unused]] const bool kMallocTuned = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();
#endif

std::vector<std::string> Frames() {
  std::string big_output;
  while (big_output.size() < 64 * 1024) big_output += "drwxr-xr-x  2 user user 4096 Dec 17 05:00 src/module_\\n";
  return {
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Let me look at the failing test first."}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":{"sessionUpdate":"tool_call","toolCallId":"call_7","title":"Run ls -la","kind":"execute","status":"pending","rawInput":{"command":["ls","-la"]}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":{"sessionUpdate":"tool_call_update","toolCallId":"call_7","status":"completed","content":[{"type":"content","content":{"type":"text","text":")" +
          big_output + R"("}}]}}})",
      R"({"jsonrpc":"2.0","id":3,"method":"session/request_permission","params":{"sessionId":"sess-1","toolCall":{"toolCallId":"call_8","title":"Edit src/main.cc","kind":"edit"},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"reject","name":"Reject","kind":"reject_once"}]}})",
      R"({"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn","usage":{"inputTokens":100,"outputTokens":50,"cachedReadTokens":20,"totalTokens":170}}})",
  };
}

void BM_ClassifyAcpFrame(benchmark::State& state) {
  const std::vector<std::string> frames = Frames();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : frames) {
      drav::AcpFrame frame = drav::ClassifyAcpFrame(line);
      benchmark::DoNotOptimize(frame);
      bytes += line.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ClassifyAcpFrame);

void BM_BoostJsonParse(benchmark::State& state) {
  const std::vector<std::string> frames = Frames();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : frames) {
      boost::json::value value = boost::json::parse(line);
      benchmark::DoNotOptimize(value);
      bytes += line.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BoostJsonParse);

}  // namespace
