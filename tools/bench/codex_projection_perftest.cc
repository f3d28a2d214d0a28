// Projecting a large Codex rollout: the "codex" projector over every line in
// one context (a batch boundary every 100 lines), against Boost.JSON's parse
// of the same lines (the cost of reading each line once); and the record ids
// of the lines against a bare XXH3-128 loop over the same bytes. The line mix
// follows a coding turn: the user's message, reasoning with encrypted
// content, commentary, shell calls with their end events and outputs, a
// patch, a web search, the usage report and the turn's end.

#include <xxhash.h>

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "tools/bench/peer_ratio.h"
#include "tools/bench/sample_lines.h"
#include "transcripts/codex/codex_rollout_events.h"
#include "transcripts/transcript_ids.h"

namespace {

// 104,857,600 bytes. It is a floor rather than an exact size, because Lines() checks it only
// between whole turns.
constexpr size_t kRolloutBytes = size_t{100} << 20;

// Goal: the projection within 2x the parse.
const drav::bench::PeerRatio kCodexProjectionRatio("Codex projection", "Boost.JSON parse of the rollout");

// Wraps one payload in the envelope of a rollout line. Both arguments are pasted in without
// escaping, so `payload` must already be a complete JSON value and `type` must contain no quotes.
std::string Line(std::string_view type, const std::string& payload) {
  return R"({"timestamp":"2026-03-01T10:00:02.700Z","type":")" + std::string(type) + R"(","payload":)" + payload + "}";
}

// Builds the rollout on the first call and hands out the same static vector afterwards; a
// non-empty vector is the sign that it is built. The benchmarks that use it therefore run over
// identical bytes, which the comparisons between them depend on.
const std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  if (!lines.empty()) return lines;
  // This text goes into two lines of each turn, the command's end event and the function call's
  // output, so a turn carries 3,000 bytes of it.
  const std::string output(1500, 'o');
  const std::string encrypted(800, 'E');
  size_t total = 0;
  // The total is tested before each turn, so the rollout always ends with a complete one. The turn
  // number goes into the call ids, which keeps them distinct between turns: turn 7 uses call_a7,
  // call_p7 and ws_7.
  for (uint64_t turn = 0; total < kRolloutBytes; ++turn) {
    const std::string n = std::to_string(turn);
    // Sixteen lines, in the order a turn writes them. The lines of one shell call share call_a<n>
    // and those of the patch share call_p<n>, so a change to an id has to be made in each line
    // that carries it. With a batch boundary every 100 lines, the boundaries fall after the 4th,
    // 8th, 12th and 16th line of a turn in rotation (100 = 6 * 16 + 4), so some batches split a
    // turn between related lines.
    const std::vector<std::string> mix = {
        Line("turn_context",
             R"({"cwd":"/home/dev/project","approval_policy":"on-request","model":"gpt-5-codex","effort":"medium"})"),
        Line(
            "response_item",
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Rename parse_args to parse_cli, step )" +
                n + R"("}],"internal_chat_message_metadata_passthrough":{"turn_id":"turn-)" + n +
                R"(","content_item_kinds":["user.text"]}})"),
        Line("event_msg", R"({"type":"user_message","message":"Rename parse_args to parse_cli","images":[]})"),
        Line("response_item",
             R"({"type":"reasoning","summary":[],"content":null,"encrypted_content":")" + encrypted + R"("})"),
        Line(
            "response_item",
            R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"I'll find the definition first."}],"phase":"commentary"})"),
        Line(
            "response_item",
            R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"rg -n parse_args src\"],\"workdir\":\"/home/dev/project\"}","call_id":"call_a)" +
                n + R"("})"),
        Line(
            "event_msg",
            R"({"type":"exec_command_end","call_id":"call_a)" + n + R"(","stdout":")" + output +
                R"(","stderr":"","exit_code":0,"duration":{"secs":0,"nanos":412345678},"parsed_cmd":[{"type":"search","cmd":"rg -n parse_args src","query":"parse_args","path":"src"}],"source":"agent"})"),
        Line("response_item",
             R"({"type":"function_call_output","call_id":"call_a)" + n + R"(","output":")" + output + R"("})"),
        Line(
            "response_item",
            R"({"type":"custom_tool_call","status":"completed","call_id":"call_p)" + n +
                R"(","name":"apply_patch","input":"*** Begin Patch\n*** Update File: src/cli.rs\n@@\n-fn parse_args() {}\n+fn parse_cli() {}\n*** End Patch\n"})"),
        Line(
            "event_msg",
            R"({"type":"patch_apply_end","call_id":"call_p)" + n +
                R"(","stdout":"Success.","stderr":"","success":true,"changes":{"src/cli.rs":{"type":"update","unified_diff":"@@ -1 +1 @@\n-fn parse_args() {}\n+fn parse_cli() {}\n","move_path":null}}})"),
        Line("response_item", R"({"type":"custom_tool_call_output","call_id":"call_p)" + n +
                                  R"(","output":"Success. Updated src/cli.rs"})"),
        Line("event_msg", R"({"type":"web_search_end","call_id":"ws_)" + n + R"(","query":"clap rename argument"})"),
        Line(
            "response_item",
            R"({"type":"web_search_call","status":"completed","action":{"type":"search","query":"clap rename argument"}})"),
        Line(
            "response_item",
            R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Renamed parse_args to parse_cli."}],"phase":"final_answer"})"),
        Line(
            "event_msg",
            R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":24000,"cached_input_tokens":20000,"output_tokens":900},"last_token_usage":{"input_tokens":12000,"cached_input_tokens":9000,"output_tokens":450,"reasoning_output_tokens":256},"model_context_window":272000},"rate_limits":{"primary":{"used_percent":12.0,"window_minutes":300}}})"),
        Line(
            "event_msg",
            R"({"type":"task_complete","last_agent_message":"Renamed parse_args to parse_cli.","duration_ms":7010,"time_to_first_token_ms":2480})"),
    };
    for (const std::string& line : mix) {
      // The extra byte stands for the newline a file would have. The stored lines do not include
      // it, so BytesOf() comes out one byte per line below this total.
      total += line.size() + 1;
      lines.push_back(line);
    }
  }
  return lines;
}

// Counts the bytes the loops really read, without newlines. The benchmarks over Lines() all report
// throughput from this sum, so their rates can be compared directly.
int64_t BytesOf(const std::vector<std::string>& lines) {
  int64_t bytes = 0;
  for (const std::string& line : lines) bytes += static_cast<int64_t>(line.size());
  return bytes;
}

void BM_CodexProject(benchmark::State& state) {
  const auto& lines = Lines();
  // The time handed over for lines without one of their own: the Unix epoch at offset zero. Each
  // line built by Line() carries a timestamp.
  const drav::json::DateTimeOffset fallback{drav::json::DateTimeOffset::kUnixEpochTicks, 0};
  const auto& projector = drav::CodexRolloutEvents::Instance();
  // The name is the same string that kCodexProjectionRatio gives first; change the two together.
  drav::bench::LoopTimer timer(state, "Codex projection");
  for (auto _ : state) {
    // A new context for each pass, with line numbers starting again at 1, so the second pass does
    // the same work as the first instead of starting from the state the first one left.
    auto context = projector.CreateContext(std::nullopt, std::nullopt);
    size_t produced = 0;
    int32_t number = 0;
    for (const std::string& line : lines) {
      auto result = projector.Project(line, ++number, fallback, *context);
      // Reading both counts makes the loop use each result, and the sum is kept alive after the
      // pass so that the compiler cannot drop the work.
      produced += result->events().size() + result->amendments().size();
      if (number % 100 == 0) context->BeginBatch();
    }
    benchmark::DoNotOptimize(produced);
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}
// The iteration count is fixed because a single pass already covers more than 100 MiB.
BENCHMARK(BM_CodexProject)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BoostJsonParseCodexLines(benchmark::State& state) {
  const auto& lines = Lines();
  drav::bench::LoopTimer timer(state, "Boost.JSON parse of the rollout");
  for (auto _ : state) {
    // The parsed value is a temporary that dies at the end of the statement, so the time covers
    // building each document and freeing it again.
    for (const std::string& line : lines) benchmark::DoNotOptimize(boost::json::parse(line));
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}
BENCHMARK(BM_BoostJsonParseCodexLines)->Unit(benchmark::kMillisecond)->Iterations(2);

// Has no LoopTimer and so no named figure: read its throughput beside that of BM_Xxh3Bare, which
// walks the same lines. The gap between them is what CodexRecord() costs beyond the bare hash.
void BM_CodexRecordIds(benchmark::State& state) {
  const auto& lines = Lines();
  for (auto _ : state) {
    for (const std::string& line : lines) benchmark::DoNotOptimize(drav::TranscriptIds::CodexRecord(line));
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}
BENCHMARK(BM_CodexRecordIds)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Xxh3Bare(benchmark::State& state) {
  const auto& lines = Lines();
  for (auto _ : state) {
    // One hash call per line rather than one over the whole rollout, so the fixed cost per call
    // weighs on this loop as it does on the record ids.
    for (const std::string& line : lines) benchmark::DoNotOptimize(XXH3_128bits(line.data(), line.size()));
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}
BENCHMARK(BM_Xxh3Bare)->Unit(benchmark::kMillisecond)->Iterations(5);

// The projection over the repository's recorded Codex sample lines
// (tools/bench/sample_lines.h), against the parse of those lines.
const drav::bench::PeerRatio kCodexSampleRatio("Codex projection of the samples",
                                               "Boost.JSON parse of the Codex samples");
void BM_CodexProjectSamples(benchmark::State& state) {
  // A function-local static, so the samples are read from disk once, before ProjectSamples() runs,
  // and kept if the benchmark function is entered again.
  static const drav::bench::SampleSet samples = drav::bench::ReadSamples(DRAV_BENCH_SOURCE_DIR, "codex");
  drav::bench::ProjectSamples(state, drav::CodexRolloutEvents::Instance(), samples, "Codex projection of the samples");
}
BENCHMARK(BM_CodexProjectSamples)->Unit(benchmark::kMillisecond)->Iterations(5);
void BM_BoostJsonParseCodexSamples(benchmark::State& state) {
  static const drav::bench::SampleSet samples = drav::bench::ReadSamples(DRAV_BENCH_SOURCE_DIR, "codex");
  // This name and the one in BM_CodexProjectSamples repeat the two strings of kCodexSampleRatio,
  // so a rename has to reach both places.
  drav::bench::ParseSamples(state, samples, "Boost.JSON parse of the Codex samples");
}
BENCHMARK(BM_BoostJsonParseCodexSamples)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
