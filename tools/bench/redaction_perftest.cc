// The line redactor over 64 MiB of generated transcript lines, against
// ripgrep 13.0.0 (rg -P -c, PCRE2 with its JIT) running the sixteen value
// families' own patterns, every vendor token shape and context form in,
// over the same bytes in the same run. rg only counts matching lines, so it
// is a floor for what a full redaction costs, not an equal task; the lines
// it counts and the lines the redactor changed are both shown. Two
// corpora: one secret per 200 lines, and no secrets at all. At exit the run
// prints the redactor's time against rg's for each corpus. The redactor's
// pass over lines that need no change is also counted for heap allocations
// (its buffers come from per-thread pools).
//
// Goal: the redactor at least 3x rg's speed on both corpora. Measured
// 2027-01-02, release build, medians of 5 on a shared machine (load
// average 18.7 to 27.4 over the run):
//   taskset -c 12,13 redaction_perftest --benchmark_filter='BM_Redactor/|BM_Ripgrep' --benchmark_repetitions=5
// 5.79x with a secret per 200 lines (473 ms against 2725 ms) and 6.42x
// with none (458 ms against 2926 ms); 2.49x and 2.41x before the matchers
// searched for their colons, equals signs and token runs. With the sixteen
// families (2027-01-03, same command, medians of 3): 9.97x (489 ms against
// 4870 ms) and 10.19x (483 ms against 4915 ms); the redactor alone took
// 458 ms and 450 ms with the thirteen in the same run, and rg 2805 ms and
// 2765 ms.
// With the nineteen families, after the labelled-secret matcher and the
// vendor-token search stopped mispredicting at every word's end
// (2027-01-04, release builds, medians of 5 alternating pairs, each
// `taskset -c 14 redaction_perftest --benchmark_filter='BM_Redactor/'`):
// the redactor alone 404 ms and 398 ms, against 455 ms and 446 ms for the
// thirteen families' build, and 511 ms and 501 ms before the change.
//
//   redaction_perftest --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/json/json.h"
#include "core/process/process_runner.h"
#include "recording/held_line_redaction.h"
#include "recording/redaction/secret_patterns.h"
#include "recording/redaction/secret_redactor.h"
#include "recording/transcript_batch_buffer.h"
#include "tools/bench/peer_ratio.h"

namespace {

std::atomic<int64_t> g_allocations{0};

}  // namespace

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace drav {
namespace {

constexpr size_t kCorpusBytes = 64u << 20;

const bench::PeerRatio kWithSecretsRatio("redactor, a secret per 200 lines", "rg, a secret per 200 lines");
const bench::PeerRatio kWithoutSecretsRatio("redactor, no secrets", "rg, no secrets");

std::string CorpusName(int64_t secret_every) {
  return secret_every == 0 ? "no secrets" : "a secret per " + std::to_string(secret_every) + " lines";
}

const char* const kWords[] = {
    "the", "build", "failed", "because", "a", "test", "in", "module", "returned", "an", "error", "when", "reading",
    "config", "file", "let", "me", "check", "function", "value", "and", "then", "run", "again", "with", "verbose",
    "output", "path", "src/main.cc", "line", "42:", "expected", "=", "got", "null", "ok", "fixed", "update",
    "README.md", "http://localhost:8080/api/v1/items?page=2", "std::vector<int>", "x = y + 1;", "user@example.com",
    "key:", "value", "cache", "tokenizer", "count", "index", "map", "commit", "branch", "merge", "PR", "review",
};

const char* const kSecrets[] = {
    "export API_KEY=abc123def456",
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig",
    "token ghp_0123456789abcdefghijABCDEFGHIJ0123",
    "postgres://admin:s3cr3t-pass@db.internal:5432/app",
    "password: hunter2hunter2",
    "AKIAIOSFODNN7EXAMPLE in the logs",
    "https://api.example.com/cb?code=1&access_token=ya29.a0AfH6SMB",
    "Server=db;Database=app;Password=p4ssw0rd;",
};

std::string Prose(std::mt19937& rng, int words) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (i > 0) text += (rng() % 23 == 0) ? "\\n" : " ";
    text += kWords[rng() % std::size(kWords)];
  }
  return text;
}

// Transcript-shaped JSON lines (user prompts, assistant text, tool calls and
// results), `secret_every` lines apart one of them carries a secret.
std::vector<std::string> MakeCorpus(size_t secret_every) {
  std::mt19937 rng(20261217);
  std::vector<std::string> lines;
  size_t total = 0;
  for (size_t n = 0; total < kCorpusBytes; ++n) {
    std::string text = Prose(rng, 20 + static_cast<int>(rng() % 120));
    if (secret_every != 0 && n % secret_every == secret_every / 2) {
      text += " ";
      text += kSecrets[(n / secret_every) % std::size(kSecrets)];
      text += " ";
      text += Prose(rng, 10);
    }
    std::string line;
    switch (rng() % 4) {
      case 0:
        line = R"({"type":"user","message":{"role":"user","content":")" + text +
               R"("},"uuid":"3f2a9c1e-7b4d-4e8a-9f1c-2d3e4f5a6b7c","timestamp":"2026-12-17T21:00:00.000Z","cwd":"/home/bob/project"})";
        break;
      case 1:
        line = R"({"type":"assistant","message":{"id":"msg_01","role":"assistant","content":[{"type":"text","text":")" +
               text + R"("}],"usage":{"input_tokens":1234,"output_tokens":56}}})";
        break;
      case 2:
        line = R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_01","name":"Bash","input":{"command":"cd /src && make test # )" +
               text + R"("}}]}})";
        break;
      default:
        line = R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_01","content":")" + text +
               R"(","is_error":false}]}})";
        break;
    }
    total += line.size() + 1;
    lines.push_back(std::move(line));
  }
  return lines;
}

const std::vector<std::string>& Corpus(size_t secret_every) {
  static const std::vector<std::string> with_secrets = MakeCorpus(200);
  static const std::vector<std::string> without = MakeCorpus(0);
  return secret_every == 0 ? without : with_secrets;
}

size_t Bytes(const std::vector<std::string>& lines) {
  size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size() + 1;
  return bytes;
}

void BM_Redactor(benchmark::State& state) {
  const std::vector<std::string>& corpus = Corpus(static_cast<size_t>(state.range(0)));
  std::vector<std::string> lines = corpus;
  int64_t changed = 0;
  bench::LoopTimer timer(state, "redactor, " + CorpusName(state.range(0)));
  for (auto _ : state) {
    changed = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      const char* const input = lines[i].data();
      const RedactionBudget budget(SystemClock(), RedactionBudget::kDefault);
      RedactionOutcome outcome =
          SecretRedactor::RedactLineWithOutcome(std::move(lines[i]), budget, SecretPatterns::Main());
      if (outcome.loss) state.SkipWithError("a line was lost");
      // An unchanged line is the input itself; a changed one is taken from
      // the corpus again for the next iteration.
      if (outcome.line.data() == input) {
        lines[i] = std::move(outcome.line);
      } else {
        ++changed;
        lines[i] = corpus[i];
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(lines)));
  state.counters["changed_lines"] = static_cast<double>(changed);
}
BENCHMARK(BM_Redactor)->Arg(200)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap allocations per line over lines that need no change, pools warm.
void BM_RedactorUnchangedAllocations(benchmark::State& state) {
  std::vector<std::string> lines = Corpus(0);
  lines.resize(20000);
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t before = g_allocations.load();
    for (std::string& line : lines) {
      const RedactionBudget budget(SystemClock(), RedactionBudget::kDefault);
      RedactionOutcome outcome = SecretRedactor::RedactLineWithOutcome(std::move(line), budget, SecretPatterns::Main());
      line = std::move(outcome.line);
    }
    allocations = g_allocations.load() - before;
  }
  state.counters["allocations_per_line"] = static_cast<double>(allocations) / static_cast<double>(lines.size());
}
BENCHMARK(BM_RedactorUnchangedAllocations)->Unit(benchmark::kMillisecond)->UseRealTime();

// The recorder's sending road against the bare redactor, on the same 10,000
// lines: capture (held-line redaction with markers), the cut into chunks and
// each chunk's JSON, against RedactLineWithOutcome in a plain loop. The goal
// is at most 1.15 times the plain loop.
constexpr size_t kSendingLines = 10'000;

std::vector<std::string> SendingLines() {
  std::vector<std::string> lines = Corpus(200);
  lines.resize(kSendingLines);
  return lines;
}

void BM_SendingPlainLoop(benchmark::State& state) {
  const std::vector<std::string> lines = SendingLines();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      const RedactionBudget budget(SystemClock(), RedactionBudget::kDefault);
      benchmark::DoNotOptimize(SecretRedactor::RedactLineWithOutcome(line, budget, SecretPatterns::Main()));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(lines)));
}
BENCHMARK(BM_SendingPlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

class NoLog final : public RecorderLog {
 public:
  void Write(std::string_view) override {}
};

void BM_SendingCaptureSplitJson(benchmark::State& state) {
  const std::vector<std::string> lines = SendingLines();
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  std::vector<int32_t> numbers(lines.size());
  for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<int32_t>(i);
  const ConfigRoot root((std::filesystem::temp_directory_path() / "redaction_perftest_root").string());
  HeldLineStore store(root, "session", std::nullopt, SystemClock());
  NoLog log;
  size_t json_bytes = 0;
  for (auto _ : state) {
    HeldLineRedaction redaction(store, SystemClock(), SystemClock(), log);
    CapturedLines captured = redaction.Capture(views, numbers, nullptr);
    if (captured.consumed != static_cast<int32_t>(lines.size())) state.SkipWithError("a line was held");
    TranscriptBatch batch;
    batch.session_id = "session";
    batch.lines = std::move(captured.lines);
    batch.line_numbers = numbers;
    json_bytes = 0;
    TranscriptChunks chunks = TranscriptBatchBuffer::Split(batch);
    while (true) {
      Result<std::optional<TranscriptBatch>> chunk = chunks.Next();
      if (!chunk || !*chunk) break;
      json_bytes += json::Write(**chunk).value().size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(lines)));
  state.counters["json_bytes"] = static_cast<double>(json_bytes);
}
BENCHMARK(BM_SendingCaptureSplitJson)->Unit(benchmark::kMillisecond)->UseRealTime();

// `pattern` without the look-behind it begins with, "(?<=X)Y" as "XY".
std::string WithoutLeadingLookBehind(std::string pattern) {
  if (!pattern.starts_with("(?<=")) return pattern;
  int depth = 1;
  for (size_t i = 4; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      for (++i; i < pattern.size() && pattern[i] != ']'; ++i) {
        if (pattern[i] == '\\') ++i;
      }
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return pattern.substr(4, i - 4) + pattern.substr(i + 1);
    }
  }
  return pattern;
}

// The sixteen value families as one PCRE2 pattern, taken from the families
// themselves: the vendor family without its \G (rg searches, it is not
// asked at each position), and the environment family's unbounded
// look-behind, which PCRE2 refuses, matched as part of the match instead
// (the same lines match).
std::string RipgrepPattern() {
  const drav::SecretPatterns& patterns = drav::SecretPatterns::Main();
  std::string pattern;
  for (size_t f = 1; f < drav::kSecretFamilyCount; ++f) {
    const auto family = static_cast<drav::SecretFamily>(f);
    const drav::SecretPattern& one = patterns.Family(family);
    std::string text(one.pattern());
    if (family == drav::SecretFamily::kVendorToken && text.starts_with("\\G")) text.erase(0, 2);
    if (family == drav::SecretFamily::kEnvVarSecret) text = WithoutLeadingLookBehind(text);
    if (!pattern.empty()) pattern += '|';
    pattern += one.ignore_case() ? "(?i:" + text + ")" : "(?:" + text + ")";
  }
  return pattern;
}

void BM_Ripgrep(benchmark::State& state) {
  const std::vector<std::string>& lines = Corpus(static_cast<size_t>(state.range(0)));
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("redaction_perftest_" + std::to_string(state.range(0)) + ".jsonl");
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& line : lines) out << line << '\n';
  }
  ProcessRunner runner;
  const std::string pattern = RipgrepPattern();
  std::string count;
  bench::LoopTimer timer(state, "rg, " + CorpusName(state.range(0)));
  for (auto _ : state) {
    auto result = runner.Run("rg", {"-P", "-c", "--no-config", "-e", pattern, file.string()}, SystemClock());
    if (!result || (result->exit_code != 0 && result->exit_code != 1)) {
      state.SkipWithError(result ? result->stderr_text.c_str() : "rg could not start (install ripgrep)");
      break;
    }
    count = result->stdout_text;
  }
  std::filesystem::remove(file);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(lines)));
  state.counters["matching_lines"] = std::atof(count.c_str());
}
BENCHMARK(BM_Ripgrep)->Arg(200)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace drav
