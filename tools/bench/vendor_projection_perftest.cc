// The vendor projections reached through the projection table, against
// Boost.JSON's parse of the same lines (the cost of reading each line once):
// 100 MB of a Copilot CLI transcript mix through the "copilot" projector in
// one context; and the replay of a 50 MB VS Code chat-session log (a
// snapshot, then appends, sets and deletes of requests) against the parse of
// its lines. Goal for both: within 2x the parse.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "core/harness/vscode_chat_session_log.h"
#include "tools/bench/peer_ratio.h"
#include "transcripts/copilot/copilot_transcript_events.h"

namespace {

constexpr size_t kCopilotTranscriptBytes = size_t{100} << 20;
constexpr size_t kChatLogBytes = size_t{50} << 20;

const drav::bench::PeerRatio kCopilotProjectionRatio("Copilot projection", "Boost.JSON parse of the Copilot lines");
const drav::bench::PeerRatio kChatLogReplayRatio("chat log replay", "Boost.JSON parse of the chat log");

std::string CopilotLine(std::string_view type, uint64_t n, const std::string& data) {
  return R"({"type":")" + std::string(type) + R"(","id":"line-)" + std::to_string(n) +
         R"(","timestamp":"2026-03-01T10:00:02.700Z","data":)" + data + "}";
}

const std::vector<std::string>& CopilotLines() {
  static std::vector<std::string> lines;
  if (!lines.empty()) return lines;
  const std::string output(1500, 'o');
  const std::string reasoning(600, 'r');
  size_t total = 0;
  uint64_t n = 0;
  lines.push_back(CopilotLine("session.start", n++,
                              R"({"startTime":"2026-03-01T10:00:00Z","producer":"copilot-agent","copilotVersion":"1.0.102","context":{"cwd":"/home/dev/project","gitRoot":"/home/dev/project","branch":"main"}})"));
  for (uint64_t turn = 0; total < kCopilotTranscriptBytes; ++turn) {
    const std::string t = std::to_string(turn);
    const std::vector<std::string> mix = {
        CopilotLine("user.message", n++, R"({"content":"Rename parse_args to parse_cli, step )" + t + R"("})"),
        CopilotLine("assistant.message", n++,
                    R"({"model":"gpt-5","reasoningText":")" + reasoning +
                        R"(","content":"I'll look first.","outputTokens":120,"toolRequests":[{"toolCallId":"c)" + t +
                        R"(","name":"bash","arguments":{"command":"rg -n parse_args src"}},{"toolCallId":"v)" + t +
                        R"(","name":"view","arguments":"{\"path\":\"src/cli.rs\"}"}]})"),
        CopilotLine("tool.execution_complete", n++,
                    R"({"toolCallId":"c)" + t + R"(","success":true,"result":{"content":")" + output +
                        R"(","detailedContent":")" + output + R"("}})"),
        CopilotLine("tool.execution_complete", n++,
                    R"({"toolCallId":"v)" + t + R"(","success":true,"result":{"content":[{"type":"text","text":"fn parse_args() {}"}]}})"),
        CopilotLine("session.usage_record", n++,
                    R"({"usage":{"model":"gpt-5","inputTokens":12000,"outputTokens":450,"cacheReadTokens":9000,"cacheWriteTokens":100,"reasoningTokens":256}})"),
        CopilotLine("session.usage_checkpoint", n++,
                    R"({"totalNanoAiu":)" + std::to_string(turn * 1000) +
                        R"(,"totalPremiumRequests":1.5,"codeChanges":{"linesAdded":3,"linesRemoved":1,"filesModified":["src/cli.rs"]}})"),
    };
    for (const std::string& line : mix) {
      total += line.size() + 1;
      lines.push_back(line);
    }
  }
  lines.push_back(CopilotLine("session.shutdown", n++,
                              R"({"currentModel":"gpt-5","totalNanoAiu":9000,"modelMetrics":{"gpt-5":{"usage":{"inputTokens":50,"outputTokens":9},"requests":{"count":2,"cost":1},"totalNanoAiu":70}}})"));
  return lines;
}

// A snapshot, then per request an append, a set of its result and, now and
// then, a delete.
const std::string& ChatLog() {
  static std::string text;
  if (!text.empty()) return text;
  text = R"({"kind":0,"v":{"sessionId":"ab12cd34","customTitle":"Bench","requests":[]}})" "\n";
  const std::string response(1200, 'x');
  for (uint64_t i = 0; text.size() < kChatLogBytes; ++i) {
    const std::string n = std::to_string(i);
    text += R"({"kind":2,"k":["requests"],"v":[{"requestId":"r)" + n +
            R"(","timestamp":1767000000000,"message":{"text":"step )" + n +
            R"("},"response":[{"kind":"markdownContent","value":")" + response + R"("}]}]})" "\n";
    text += R"({"kind":1,"k":["requests",)" + n +
            R"(,"result"],"v":{"metadata":{"resolvedModel":"gpt-5"}}})" "\n";
    text += R"({"kind":1,"k":["requests",)" + n + R"(,"modelState"],"v":{"value":1}})" "\n";
    text += R"({"kind":1,"k":["requests",)" + n + R"(,"completionTokens"],"v":42})" "\n";
    if (i % 50 == 49) text += R"({"kind":3,"k":["requests",)" + n + R"(,"response"]})" "\n";
  }
  return text;
}

int64_t BytesOf(const std::vector<std::string>& lines) {
  int64_t bytes = 0;
  for (const std::string& line : lines) bytes += static_cast<int64_t>(line.size());
  return bytes;
}

void BM_CopilotProject(benchmark::State& state) {
  const auto& lines = CopilotLines();
  const auto& projector = drav::CopilotTranscriptEvents::Instance();
  drav::bench::LoopTimer timer(state, "Copilot projection");
  for (auto _ : state) {
    auto context = projector.CreateContext(std::string("ab12cd34"), std::nullopt);
    size_t produced = 0;
    int32_t number = 0;
    for (const std::string& line : lines) {
      produced += projector.Project(line, number++, drav::json::DateTimeOffset{}, *context)->events().size();
    }
    benchmark::DoNotOptimize(produced);
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}
BENCHMARK(BM_CopilotProject)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BoostJsonParseCopilotLines(benchmark::State& state) {
  const auto& lines = CopilotLines();
  drav::bench::LoopTimer timer(state, "Boost.JSON parse of the Copilot lines");
  for (auto _ : state) {
    for (const std::string& line : lines) benchmark::DoNotOptimize(boost::json::parse(line));
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}
BENCHMARK(BM_BoostJsonParseCopilotLines)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ChatLogReplay(benchmark::State& state) {
  const std::string& text = ChatLog();
  drav::bench::LoopTimer timer(state, "chat log replay");
  for (auto _ : state) benchmark::DoNotOptimize(drav::VsCodeChatSessionLog::Replay(text, "ab12cd34"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ChatLogReplay)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BoostJsonParseChatLog(benchmark::State& state) {
  const std::string& text = ChatLog();
  drav::bench::LoopTimer timer(state, "Boost.JSON parse of the chat log");
  for (auto _ : state) {
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      benchmark::DoNotOptimize(boost::json::parse(std::string_view(text).substr(start, end - start)));
      start = end + 1;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BoostJsonParseChatLog)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
