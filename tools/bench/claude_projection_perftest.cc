// Projecting a large Claude Code transcript: the "claude" projector plus the
// line-signal reader over every line, in one context, against Boost.JSON's
// parse of the same lines (the cost of reading each line once); and the
// title-line pre-filter over lines without a title against three memmem
// scans of the same bytes. The line mix follows a coding session: prompts,
// assistant lines with thinking, text and tool calls, tool results, progress
// and system lines. The projection and signals also run over the recorded
// sample lines of the repository, against their parse.

#include <string.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "tools/bench/peer_ratio.h"
#include "tools/bench/sample_lines.h"
#include "transcripts/claude/claude_line_signals.h"
#include "transcripts/claude/claude_transcript_events.h"

namespace {

// 100 MiB, 104857600 bytes. Lines() compares its running total with this before each turn and then
// adds the whole turn, so a finished set ends slightly past the mark and never in the middle of a
// turn.
constexpr size_t kTranscriptBytes = size_t{100} << 20;

// Goal: the projection and signals within 2x the parse.
const drav::bench::PeerRatio kClaudeProjectionRatio("Claude projection and signals", "Boost.JSON parse of the lines");
// Goes into each generated line as its sessionId, and the benchmarks pass the same value as the
// session argument, so synthetic lines and caller agree on the session.
constexpr std::string_view kSession = "5b0d4c1e-7a2f-4e35-9c61-0f8d2a4b6e17";

// Spreads n over the first and last groups: bits 16 to 47 fill the first, the low 48 bits the
// last, and the middle is fixed. Uuid(1) gives 00000000-5c1d-4a2b-9e3f-000000000001. The text is
// 36 characters plus the terminator, which fits the 40-byte buffer.
std::string Uuid(uint64_t n) {
  char text[40];
  snprintf(text, sizeof text, "%08llx-5c1d-4a2b-9e3f-%012llx", static_cast<unsigned long long>(n >> 16 & 0xffffffff),
           static_cast<unsigned long long>(n & 0xffffffffffff));
  return text;
}

// Wraps body in the members that the conversation lines share. body must be one or more complete
// JSON members without outer braces or a trailing comma, because a comma is written on both sides
// of it; an empty body would give invalid JSON. Nothing is escaped. n must be at least 1, since
// the parent is n - 1 and zero would wrap around.
std::string Envelope(std::string_view type, uint64_t n, std::string_view body) {
  return R"({"parentUuid":")" + Uuid(n - 1) +
         R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/work/shop",)"
         R"("sessionId":")" +
         std::string(kSession) + R"(","version":"2.0.14","gitBranch":"main","type":")" + std::string(type) + R"(",)" +
         std::string(body) + R"(,"uuid":")" + Uuid(n) + R"(","timestamp":"2026-03-01T09:00:01.007Z"})";
}

// About `bytes` of transcript lines in the session's mix.
const std::vector<std::string>& Lines(bool with_titles) {
  // Each variant is built on its first request and kept until the process exits, so the returned
  // reference stays valid and later callers measure the same lines. Callers fetch it before their
  // timed loop, which keeps the building cost out of the result. Filling is not synchronized.
  static std::vector<std::string> mixed;
  static std::vector<std::string> plain;
  std::vector<std::string>& lines = with_titles ? mixed : plain;
  if (!lines.empty()) return lines;
  const std::string code(1800, 'x');
  const std::string thinking =
      "Let me look at how the cart computes totals before changing it. " + std::string(600, 't');
  size_t total = 0;
  // The step of 8 matches the eight envelopes below, numbered n to n + 7. The next turn's first
  // line therefore names this turn's last as its parent, and the chain runs unbroken through the
  // set. Adding or removing an envelope means changing the step too.
  for (uint64_t n = 1; total < kTranscriptBytes; n += 8) {
    std::vector<std::string> turn = {
        Envelope(
            "user", n,
            R"("message":{"role":"user","content":"Add a discount field to the cart and cover it with tests"},"promptSource":"typed")"),
        Envelope("progress", n + 1,
                 R"("data":{"type":"hook_progress","hookName":"UserPromptSubmit","command":"drav hook"})"),
        Envelope(
            "assistant", n + 2,
            R"("message":{"id":"msg_01","model":"claude-sonnet-test","role":"assistant","content":[{"type":"thinking","thinking":")" +
                thinking +
                R"(","signature":"c2lnbmF0dXJl"},{"type":"text","text":"I'll read the cart module first."},)"
                R"({"type":"tool_use","id":"toolu_01","name":"Read","input":{"file_path":"/home/dev/work/shop/cart.py"}}],)"
                R"("usage":{"input_tokens":1200,"cache_creation_input_tokens":300,"cache_read_input_tokens":8000,"output_tokens":90,"service_tier":"standard"}})"),
        Envelope(
            "user", n + 3,
            R"("message":{"role":"user","content":[{"tool_use_id":"toolu_01","type":"tool_result","content":")" + code +
                R"("}]},"toolUseResult":{"type":"text","file":{"filePath":"/home/dev/work/shop/cart.py","numLines":80}})"),
        Envelope(
            "assistant", n + 4,
            R"("message":{"id":"msg_02","model":"claude-sonnet-test","role":"assistant","content":[{"type":"tool_use","id":"toolu_02","name":"Bash","input":{"command":"pytest -q tests/test_cart.py","timeout":120000}}],)"
            R"("usage":{"input_tokens":1300,"output_tokens":40}})"),
        Envelope(
            "user", n + 5,
            R"("message":{"role":"user","content":[{"tool_use_id":"toolu_02","type":"tool_result","is_error":false,"content":[{"type":"text","text":"12 passed in 0.41s"}]}]})"),
        Envelope(
            "assistant", n + 6,
            R"("message":{"id":"msg_03","model":"claude-sonnet-test","role":"assistant","content":[{"type":"text","text":"The discount field is in place and the tests pass."}],)"
            R"("usage":{"input_tokens":1500,"output_tokens":12}})"),
        Envelope("system", n + 7, R"("subtype":"turn_duration","durationMs":4200,"isMeta":false)"),
    };
    // n takes the values 1, 9, 17 and so on, so the test holds at 1, 65, 129: every eighth turn,
    // starting with the first. The title line has no uuid and uses up no number, so it leaves the
    // parent chain alone.
    if (with_titles && n % 64 == 1) {
      turn.push_back(R"({"type":"ai-title","aiTitle":"Adding a cart discount field","sessionId":")" +
                     std::string(kSession) + R"("})");
    }
    for (std::string& line : turn) {
      // The size has to be read before the move below empties the string. The extra 1 counts a
      // line break, which the stored line does not contain.
      total += line.size() + 1;
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// Counts the line contents without line breaks, so the result is a little below the total that
// Lines() builds up to. Both sides of a comparison use it, which keeps their byte rates
// comparable.
int64_t BytesOf(const std::vector<std::string>& lines) {
  int64_t bytes = 0;
  for (const std::string& line : lines) bytes += static_cast<int64_t>(line.size());
  return bytes;
}

void BM_ClaudeProjectAndSignals(benchmark::State& state) {
  const auto& lines = Lines(true);
  const drav::json::DateTimeOffset fallback{drav::json::DateTimeOffset::kUnixEpochTicks, 0};
  const auto& projector = drav::ClaudeTranscriptEvents::Instance();
  const auto& signals = drav::ClaudeLineSignals::Instance();
  const std::optional<std::string> session(kSession);
  // Created after Lines() has returned, so generating the transcript comes before it. The label
  // repeats the first name given to kClaudeProjectionRatio word for word; change both together.
  drav::bench::LoopTimer timer(state, "Claude projection and signals");
  for (auto _ : state) {
    // A new context and a line number restarting at 1 make each iteration a full pass from the
    // same starting state, while all lines within a pass share the one context.
    auto context = projector.CreateContext(session, std::nullopt);
    size_t events = 0;
    int32_t number = 0;
    for (const std::string& line : lines) {
      benchmark::DoNotOptimize(signals.Read(line, session, std::nullopt));
      events += projector.Project(line, ++number, fallback, *context)->events().size();
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}
BENCHMARK(BM_ClaudeProjectAndSignals)->Unit(benchmark::kMillisecond)->Iterations(2);

// Each line is parsed into a full value that is dropped at once. This overload of parse throws on
// invalid JSON, so a malformed line from Lines() would surface here as an exception.
void BM_BoostJsonParseLines(benchmark::State& state) {
  const auto& lines = Lines(true);
  drav::bench::LoopTimer timer(state, "Boost.JSON parse of the lines");
  for (auto _ : state) {
    for (const std::string& line : lines) benchmark::DoNotOptimize(boost::json::parse(line));
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}
BENCHMARK(BM_BoostJsonParseLines)->Unit(benchmark::kMillisecond)->Iterations(2);

// Uses the set without ai-title lines, so this measures the cost of turning lines down. The count
// is summed and handed to DoNotOptimize so that the calls cannot be dropped as unused.
void BM_CarriesTitleWithoutTitles(benchmark::State& state) {
  const auto& lines = Lines(false);
  const std::optional<std::string> session(kSession);
  for (auto _ : state) {
    size_t carried = 0;
    bool ai = false;
    for (const std::string& line : lines) carried += drav::ClaudeTitleLine::CarriesTitle(line, session, ai);
    benchmark::DoNotOptimize(carried);
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}
BENCHMARK(BM_CarriesTitleWithoutTitles)->Unit(benchmark::kMillisecond)->Iterations(5);

// None of the three quoted needles occurs in the plain set, so every search runs to the end of its
// line and found stays 0. The reported rate counts the bytes once per iteration although they are
// searched three times, which makes it comparable with the pre-filter's rate.
void BM_ThreeMemmemScans(benchmark::State& state) {
  const auto& lines = Lines(false);
  for (auto _ : state) {
    size_t found = 0;
    for (const std::string& line : lines) {
      for (const char* needle : {"\"ai-title\"", "\"custom-title\"", "\"summary\""}) {
        found += ::memmem(line.data(), line.size(), needle, strlen(needle)) != nullptr;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}
BENCHMARK(BM_ThreeMemmemScans)->Unit(benchmark::kMillisecond)->Iterations(5);

// The projection and signals over the repository's recorded Claude Code
// sample lines (tools/bench/sample_lines.h), against the parse of those
// lines.
const drav::bench::PeerRatio kClaudeSampleRatio("Claude projection and signals of the samples",
                                                "Boost.JSON parse of the Claude samples");
void BM_ClaudeProjectAndSignalsSamples(benchmark::State& state) {
  // Read on the first call only, before the samples are handed on for measuring. The parse
  // benchmark below holds its own copy, loaded with the same arguments, so both work on the same
  // lines.
  static const drav::bench::SampleSet samples = drav::bench::ReadSamples(DRAV_BENCH_SOURCE_DIR, "claude");
  const auto& signals = drav::ClaudeLineSignals::Instance();
  const std::optional<std::string> session(kSession);
  drav::bench::ProjectSamples(
      state, drav::ClaudeTranscriptEvents::Instance(), samples, "Claude projection and signals of the samples",
      [&](const std::string& line) { benchmark::DoNotOptimize(signals.Read(line, session, std::nullopt)); });
}
BENCHMARK(BM_ClaudeProjectAndSignalsSamples)->Unit(benchmark::kMillisecond)->Iterations(5);
void BM_BoostJsonParseClaudeSamples(benchmark::State& state) {
  static const drav::bench::SampleSet samples = drav::bench::ReadSamples(DRAV_BENCH_SOURCE_DIR, "claude");
  drav::bench::ParseSamples(state, samples, "Boost.JSON parse of the Claude samples");
}
BENCHMARK(BM_BoostJsonParseClaudeSamples)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
