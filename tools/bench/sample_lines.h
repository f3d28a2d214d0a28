#pragma once

// The recorded sample transcripts of the repository (every *.jsonl under
// tests/support/fixtures/<vendor> and tools/fuzz/corpus/<vendor>_projection_fuzzer),
// for projection benchmarks that also run over real lines: generated lines
// repeat one character through their bulky fields, which flatters a
// projection that skips over strings. Each file is projected in a context
// of its own, as a session is, and the files are taken in turn for as many
// rounds as make about kSampleBytes per iteration; the peer parses the
// same lines as often.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "tools/bench/peer_ratio.h"
#include "transcripts/canonical_event.h"

namespace drav::bench {

constexpr int64_t kSampleBytes = int64_t{8} << 20;

struct SampleTranscript {
  std::string path;
  std::vector<std::string> lines;
};

struct SampleSet {
  std::vector<SampleTranscript> files;
  int rounds = 1;
  // The bytes of one round's lines.
  int64_t bytes = 0;
};

// `source` is the repository's root (the build names it to each benchmark
// as DRAV_BENCH_SOURCE_DIR).
inline SampleSet ReadSamples(const std::filesystem::path& source, const std::string& vendor) {
  SampleSet set;
  std::vector<std::filesystem::path> paths;
  for (const std::filesystem::path& folder :
       {source / "tests/support/fixtures" / vendor, source / "tools/fuzz/corpus" / (vendor + "_projection_fuzzer")}) {
    if (!std::filesystem::is_directory(folder)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file() && entry.path().extension() == ".jsonl") paths.push_back(entry.path());
    }
  }
  std::sort(paths.begin(), paths.end());
  for (const std::filesystem::path& path : paths) {
    SampleTranscript file{path.string(), {}};
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      set.bytes += static_cast<int64_t>(line.size());
      file.lines.push_back(std::move(line));
    }
    set.files.push_back(std::move(file));
  }
  if (set.bytes == 0) std::abort();
  set.rounds = static_cast<int>(std::max<int64_t>(1, kSampleBytes / set.bytes));
  return set;
}

// `per_line` runs beside the projection of each line (a signal read the
// generated row also times); its answers are kept from the optimizer.
template <class PerLine>
void ProjectSamples(benchmark::State& state, const ITranscriptProjection& projector, const SampleSet& set,
                    const char* name, PerLine per_line) {
  size_t produced = 0;
  LoopTimer timer(state, name);
  for (auto _ : state) {
    for (int round = 0; round < set.rounds; ++round) {
      for (const SampleTranscript& file : set.files) {
        auto context = projector.CreateContext(std::string("5b0d4c1e-7a2f-4e35-9c61-0f8d2a4b6e17"), std::nullopt);
        int32_t number = 0;
        for (const std::string& line : file.lines) {
          per_line(line);
          produced += projector.Project(line, ++number, json::DateTimeOffset{}, *context)->events().size();
        }
      }
    }
    benchmark::DoNotOptimize(produced);
  }
  state.counters["events"] = static_cast<double>(produced) / static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(set.files.size());
  state.SetBytesProcessed(state.iterations() * set.rounds * set.bytes);
}

inline void ProjectSamples(benchmark::State& state, const ITranscriptProjection& projector, const SampleSet& set,
                           const char* name) {
  ProjectSamples(state, projector, set, name, [](const std::string&) {});
}

inline void ParseSamples(benchmark::State& state, const SampleSet& set, const char* name) {
  LoopTimer timer(state, name);
  for (auto _ : state) {
    for (int round = 0; round < set.rounds; ++round) {
      for (const SampleTranscript& file : set.files) {
        for (const std::string& line : file.lines) {
          boost::system::error_code error;
          benchmark::DoNotOptimize(boost::json::parse(line, error));
        }
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * set.rounds * set.bytes);
}

}  // namespace drav::bench
