// Regular-expression passes over terminal output, whose cost must grow with
// the text and no faster.
//
// ReplaceMatches and FindAll of an escape-sequence pattern over one 64 KiB
// chunk of agent-like ANSI output (a sequence every few bytes), against
// PCRE2 called directly the way a single pass needs it: one match data, the
// subject validated as UTF-8 once. Goal: within 1.5 times the direct loop.
//
// Find over many short lines (the way a line at a time is looked at: a
// model list, a URL, a marker), against PCRE2 with one match data for all of
// them and one UTF-8 check per line. Goal: within 1.5 times the direct loop.
//
// TerminalText::Clean of one line whose command output is 1 KB, 100 KB and
// 1 MB, against a copy of the same text: the rate must not fall as the text
// grows.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <pcre2.h>

#include "core/base/text_pattern.h"
#include "transcripts/terminal_text.h"

namespace {

constexpr char kEscapes[] = R"(\x1B\[[0-9;?]*[A-Za-z]|\x1B\].*?\x07|\x1B[()][AB012]|\x1B[=>])";

// Colour runs, cursor moves and a title update, as a vendor's status line
// redraws them, with some text outside ASCII.
std::string AnsiOutput(size_t size) {
  std::string out;
  out.reserve(size + 64);
  for (int i = 0; out.size() < size; ++i) {
    out += "\x1b[2K\x1b[1G\x1b[38;5;";
    out += std::to_string(i % 256);
    out += "m\xe2\x9c\xbb thinking\x1b[0m ";
    out += std::to_string(i);
    out += " tokens \x1b[?25l";
    if (i % 16 == 0) out += "\x1b]0;agent \xe2\x80\x94 working\x07";
  }
  out.resize(size);
  // Cut after a whole character.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

const std::string& Chunk() {
  static const std::string chunk = AnsiOutput(64 * 1024);
  return chunk;
}

const drav::TextPattern& Escapes() {
  static const drav::TextPattern pattern(kEscapes);
  return pattern;
}

void BM_ReplaceMatches(benchmark::State& state) {
  const std::string& chunk = Chunk();
  for (auto _ : state) {
    std::string out = drav::ReplaceMatches(Escapes(), chunk, "");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_ReplaceMatches);

void BM_FindAll(benchmark::State& state) {
  const std::string& chunk = Chunk();
  size_t matches = 0;
  for (auto _ : state) {
    auto all = Escapes().FindAll(chunk);
    matches = all.size();
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_FindAll);

// The same removal through PCRE2 alone: the pattern compiled and JIT-built
// as TextPattern does, one match data, the UTF-8 check on the first match.
void BM_Pcre2DirectReplace(benchmark::State& state) {
  const std::string& chunk = Chunk();
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kEscapes), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                                   &error, &offset, nullptr);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(chunk.data());
  for (auto _ : state) {
    std::string out;
    out.reserve(chunk.size());
    size_t start = 0;
    size_t copied = 0;
    uint32_t flags = 0;
    while (start <= chunk.size() && pcre2_match(code, subject, chunk.size(), start, flags, data, nullptr) > 0) {
      flags = PCRE2_NO_UTF_CHECK;
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
      out.append(chunk, copied, ovector[0] - copied);
      copied = ovector[1];
      start = ovector[1] > ovector[0] ? ovector[1] : ovector[1] + 1;
    }
    out.append(chunk, copied);
    benchmark::DoNotOptimize(out);
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_Pcre2DirectReplace);

// Short lines of a command's listing; one in four holds a match.
const std::vector<std::string>& ShortLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 4096; ++i) {
      std::string line = "model-" + std::to_string(i) + " \xe2\x80\x94 a listed entry of the catalog";
      if (i % 4 == 0) line += " (provider/name-" + std::to_string(i) + ")";
      out.push_back(std::move(line));
    }
    return out;
  }();
  return lines;
}

constexpr char kProviderName[] = R"(\((?<provider>[a-z]+)/(?<name>[a-z0-9-]+)\))";

const drav::TextPattern& ProviderName() {
  static const drav::TextPattern pattern(kProviderName);
  return pattern;
}

void BM_FindOnShortLines(benchmark::State& state) {
  const std::vector<std::string>& lines = ShortLines();
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const std::string& line : lines) {
      std::optional<drav::TextPattern::Match> match = ProviderName().Find(line);
      found += match ? 1 : 0;
      benchmark::DoNotOptimize(match);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_FindOnShortLines);

// The same lines through PCRE2 alone: one match data for every line.
void BM_Pcre2DirectFind(benchmark::State& state) {
  const std::vector<std::string>& lines = ShortLines();
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kProviderName), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const std::string& line : lines) {
      const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, data, nullptr);
      found += rc > 0 ? 1 : 0;
      benchmark::DoNotOptimize(pcre2_get_ovector_pointer(data)[0]);
    }
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_Pcre2DirectFind);

// One projected line's command output: coloured listing rows, blank runs and
// tabs, ending in white space.
std::string CommandOutput(size_t size) {
  std::string out = "  \x1b[1m$ ls -l\x1b[0m\n";
  for (int i = 0; out.size() < size; ++i) {
    out += "\x1b[32m-rw-r--r--\x1b[0m  1 dev  dev \t";
    out += std::to_string(1000 + i);
    out += "  file_";
    out += std::to_string(i);
    out += ".txt   \n";
  }
  out.resize(size - 4);
  out += " \n\t ";
  return out;
}

void BM_TerminalTextClean(benchmark::State& state) {
  const std::string text = CommandOutput(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string cleaned = drav::TerminalText::Clean(text);
    benchmark::DoNotOptimize(cleaned);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TerminalTextClean)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_CopyOfTheSameText(benchmark::State& state) {
  const std::string text = CommandOutput(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CopyOfTheSameText)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
