// The policy judge's read of a Claude Code transcript: one Read (fresh
// state, no state file) over 16 MiB of generated lines, against a plain
// read(2) and memchr line loop over the same file: the least any line
// reader pays. Once over lines no pre-filter lets through (assistant,
// progress and system lines; the goal is at least half the plain loop's
// throughput), once with 1 % of the lines human prompts and refused calls,
// which are parsed, projected and resolved.

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "transcripts/claude/claude_transcript_judge_declarations.h"

namespace {

constexpr int64_t kTranscriptBytes = drav::ClaudeJudgeScanLimits::kReadBudget - (int64_t{64} << 10);

std::string Uuid(uint64_t n) {
  char text[40];
  snprintf(text, sizeof text, "%08llx-5c1d-4a2b-9e3f-%012llx", static_cast<unsigned long long>(n >> 16 & 0xffffffff),
           static_cast<unsigned long long>(n & 0xffffffffffff));
  return text;
}

std::string Envelope(std::string_view type, uint64_t n, std::string_view body) {
  return R"({"parentUuid":")" + Uuid(n - 1) +
         R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/work/shop","sessionId":"5b0d4c1e-7a2f-4e35-9c61-0f8d2a4b6e17","version":"2.0.14","gitBranch":"main","type":")" +
         std::string(type) + R"(",)" + std::string(body) + R"(,"uuid":")" + Uuid(n) +
         R"(","timestamp":"2026-03-01T09:00:01.007Z"})";
}

std::vector<std::string> QuietLines(uint64_t n) {
  const std::string thinking = "Let me look at how the cart computes totals before changing it. " + std::string(900, 't');
  return {
      Envelope("assistant", n,
               R"("message":{"id":"msg_01","model":"claude-sonnet-test","role":"assistant","content":[{"type":"thinking","thinking":")" +
                   thinking +
                   R"("},{"type":"text","text":"I'll read the cart module first."},{"type":"tool_use","id":"toolu_)" +
                   std::to_string(n) +
                   R"(","name":"Read","input":{"file_path":"/home/dev/work/shop/cart.py"}}],"usage":{"input_tokens":1200,"output_tokens":90}})"),
      Envelope("progress", n + 1, R"("data":{"type":"hook_progress","hookName":"PreToolUse","command":"drav hook"})"),
      Envelope("system", n + 2, R"("subtype":"turn_duration","durationMs":4200,"isMeta":false)"),
  };
}

std::vector<std::string> CandidateLines(uint64_t n) {
  return {
      Envelope("user", n, R"("message":{"role":"user","content":"Add a discount field to the cart"},"promptSource":"typed")"),
      Envelope("assistant", n + 1,
               R"("message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_x)" + std::to_string(n) +
                   R"(","name":"Bash","input":{"command":"rm -rf build"}}]})"),
      Envelope("user", n + 2,
               R"("message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_x)" + std::to_string(n) +
                   R"(","is_error":true,"content":"The user doesn't want to proceed with this tool use."}]})"),
  };
}

// A transcript file of kTranscriptBytes; with candidates, one group of
// three lines in 67 holds a prompt, a call and its refusal (two lines of 201
// are pre-filter candidates: 1 %). Made once per mix, removed at exit.
const std::string& Transcript(bool with_candidates) {
  static std::string paths[2];
  std::string& path = paths[with_candidates ? 1 : 0];
  if (!path.empty()) return path;
  char pattern[] = "/tmp/drav-judge-bench-XXXXXX";
  path = std::string(::mkdtemp(pattern)) + "/S.jsonl";
  std::ofstream out(path, std::ios::binary);
  int64_t total = 0;
  for (uint64_t n = 1, group = 0; total < kTranscriptBytes; n += 8, ++group) {
    const bool candidate = with_candidates && group % 67 == 0;
    for (const std::string& line : candidate ? CandidateLines(n) : QuietLines(n)) {
      out << line << '\n';
      total += static_cast<int64_t>(line.size()) + 1;
    }
  }
  std::atexit([] {
    for (const std::string& p : paths) {
      if (!p.empty()) std::filesystem::remove_all(std::filesystem::path(p).parent_path());
    }
  });
  return path;
}

void JudgeRead(benchmark::State& state, bool with_candidates) {
  const std::string& path = Transcript(with_candidates);
  size_t refusals = 0;
  for (auto _ : state) {
    bool more = false;
    const drav::ClaudeJudgeDeclarations declared = drav::ClaudeJudgeDeclarationReader::Read(
        path, std::string("toolu_now"), std::string("/home/dev/work/shop"), std::nullopt,
        drav::ClaudeJudgeScanLimits::kReadBudget, more);
    if (more) state.SkipWithError("the read did not reach the end");
    refusals = declared.refusals.entries.size();
    benchmark::DoNotOptimize(refusals);
  }
  state.counters["refusals_declared"] = static_cast<double>(refusals);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(path)));
}

void BM_JudgeReadNoCandidates(benchmark::State& state) { JudgeRead(state, false); }
BENCHMARK(BM_JudgeReadNoCandidates)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_JudgeReadOnePercentCandidates(benchmark::State& state) { JudgeRead(state, true); }
BENCHMARK(BM_JudgeReadOnePercentCandidates)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PlainReadMemchrLines(benchmark::State& state) {
  const std::string& path = Transcript(false);
  std::vector<char> block(size_t{1} << 20);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t lines = 0;
    for (;;) {
      const ssize_t got = ::read(fd, block.data(), block.size());
      if (got <= 0) break;
      const char* at = block.data();
      const char* end = at + got;
      while (const void* found = ::memchr(at, '\n', static_cast<size_t>(end - at))) {
        ++lines;
        at = static_cast<const char*>(found) + 1;
      }
    }
    ::close(fd);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_PlainReadMemchrLines)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
