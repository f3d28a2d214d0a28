// The created-pull-request readers of the six hook-recorded vendors over
// 100 MB of their transcript lines, where one line in 1,000 passes a
// vendor's fixed-text test, against a bare std::string_view::find of the same
// trigger texts over the same lines: what any reader that looks at every line
// pays at least. The goal is at least 0.8x the bare scan's throughput.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/harness/vendor_tables/created_pull_request_adapters.h"
#include "tools/bench/peer_ratio.h"

namespace {

// Corpora() divides this evenly among the vendors: 104,857,600 / 6 gives each a share of
// 17,476,266 bytes.
constexpr size_t kCorpusBytes = size_t{100} << 20;

// The triggers feed the bare scan alone. The adapters are handed just the line and carry their own
// tests, so a change to an adapter's trigger text has to be repeated here, or the two benchmarks
// stop searching for the same thing.
struct VendorLines {
  std::string vendor;
  std::vector<std::string> triggers;  // the texts the adapter's test looks for
  std::string quiet;                  // a line no test lets through
  std::string candidate;              // a line that passes and is parsed
};

const std::vector<VendorLines>& Vendors() {
  // Static, because each Corpus keeps a pointer to its element. The quotes inside a trigger count:
  // copilot's quiet line has the type assistant.message_delta, which "assistant.message" with its
  // closing quote does not match.
  static const std::vector<VendorLines> vendors = {
      {"muse",
       {"tool_result_batch_committed"},
       R"({"payload_type":"runtime.session","payload":{"event":{"kind":"assistant_delta","text":"Reading the cart module to see how totals are computed before changing anything."}}})",
       R"({"payload_type":"runtime.session","payload":{"event":{"kind":"tool_result_batch_committed","results":[{"tool_call_id":"c1","text":"{\"command\":\"ls\",\"output\":\"a\",\"exit_code\":0}"}]}}})"},
      {"mistral-vibe",
       {"\"effect\"", "\"tool_calls\""},
       R"({"role":"assistant","content":"I will look at the cart module and then adjust the discount handling in totals."})",
       R"({"role":"assistant","tool_calls":[{"id":"v1","function":{"name":"bash","arguments":{"command":"ls -la"}}}]})"},
      {"kiro",
       {"\"ToolResults\""},
       R"({"kind":"AssistantMessage","data":{"content":"Reading the cart module to see how totals are computed first."}})",
       R"({"kind":"ToolResults","data":{"results":{"k1":{"tool":{"kind":{"BuiltIn":{"ExecuteCmd":{"command":"ls"}}}},"result":{"Success":{"items":[]}}}}}})"},
      {"grok",
       {"\"tool_call_update\""},
       R"({"params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"Reading the cart module to see how totals are computed."}}}})",
       R"({"params":{"update":{"sessionUpdate":"tool_call_update","toolCallId":"g1","status":"completed","rawOutput":{"type":"Bash","command":"ls","exit_code":0}}}})"},
      {"gemini",
       {"\"run_shell_command\""},
       R"({"type":"gemini","content":"Reading the cart module to see how totals are computed before any change is made."})",
       R"({"type":"gemini","toolCalls":[{"id":"m1","name":"run_shell_command","status":"success","args":{"command":"ls"},"result":[]}]})"},
      {"copilot",
       {"\"assistant.message\""},
       R"({"type":"assistant.message_delta","data":{"deltaContent":"Reading the cart module to see how totals are computed now."}})",
       R"({"type":"assistant.message","data":{"content":"create it","toolRequests":[{"name":"bash","toolCallId":"p1","arguments":{"command":"ls"}}]}})"},
  };
  return vendors;
}

struct Corpus {
  const VendorLines* vendor;
  std::vector<std::string> lines;
  // Sum of the line lengths plus one per line, as if each ended in a newline.
  size_t bytes = 0;
};

const std::vector<Corpus>& Corpora() {
  static const std::vector<Corpus> corpora = [] {
    std::vector<Corpus> made;
    const size_t per_vendor = kCorpusBytes / Vendors().size();
    for (const VendorLines& vendor : Vendors()) {
      Corpus corpus{&vendor, {}, 0};
      // Stops at the first line that reaches the share, so a corpus overshoots by less than one
      // line.
      for (size_t i = 0; corpus.bytes < per_vendor; ++i) {
        // Indexes 999, 1999 and so on take the candidate, so the first 999 lines are all quiet
        // ones.
        corpus.lines.push_back(i % 1000 == 999 ? vendor.candidate : vendor.quiet);
        corpus.bytes += corpus.lines.back().size() + 1;
      }
      made.push_back(std::move(corpus));
    }
    return made;
  }();
  return corpora;
}

// Both labels are repeated word for word in the LoopTimers below; rename them together.
const drav::bench::PeerRatio kVendorAdaptersRatio("vendor adapters", "bare trigger find");

size_t TotalBytes() {
  size_t total = 0;
  for (const Corpus& corpus : Corpora()) total += corpus.bytes;
  return total;
}

void BM_VendorAdapters(benchmark::State& state) {
  // Builds the corpora before the timer exists, so the first pass does not pay for filling 100 MB
  // of strings.
  Corpora();
  drav::bench::LoopTimer timer(state, "vendor adapters");
  for (auto _ : state) {
    size_t found = 0;
    for (const Corpus& corpus : Corpora()) {
      // Looked up once per corpus, not per line. The result is dereferenced at once, so every
      // vendor name in the table must be one that For knows.
      const drav::ICreatedPullRequestAdapter* adapter = drav::CreatedPullRequestAdapters::For(corpus.vendor->vendor);
      // Fresh for each corpus and pass, so nothing gathered from one vendor's lines is carried to
      // the next.
      drav::CreatedPullRequestEvidence evidence;
      for (const std::string& line : corpus.lines) adapter->Observe(line, evidence);
      // Draining is part of the measured work, and its count gives DoNotOptimize a result that
      // depends on every Observe call.
      found += evidence.Drain().size();
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK(BM_VendorAdapters)->Unit(benchmark::kMillisecond);

void BM_BareTriggerFind(benchmark::State& state) {
  Corpora();
  drav::bench::LoopTimer timer(state, "bare trigger find");
  for (auto _ : state) {
    size_t hits = 0;
    for (const Corpus& corpus : Corpora()) {
      for (const std::string& line : corpus.lines) {
        const std::string_view text(line);
        // No early exit after a hit: a mistral-vibe line is searched twice, once for each of its
        // two triggers, and the other vendors' lines once.
        for (const std::string& trigger : corpus.vendor->triggers) {
          if (text.find(trigger) != std::string_view::npos) ++hits;
        }
      }
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK(BM_BareTriggerFind)->Unit(benchmark::kMillisecond);

}  // namespace
