#pragma once

// Side-by-side figures for a benchmark that runs ours and a peer in the same
// process: each loop's wall time per iteration is kept under a name, and at
// exit every declared pair prints its ratio, so a run answers "how far from
// the peer" without a second tool. A name's figure is the median over the
// runs with the most iterations (Google Benchmark's final runs; several with
// --benchmark_repetitions).
//
//   const drav::bench::PeerRatio kReadRatio("contract read", "simdjson read");
//   void BM_ContractRead(benchmark::State& state) {
//     ...setup...
//     drav::bench::LoopTimer timer(state, "contract read");
//     for (auto _ : state) { ... }
//   }

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace drav::bench {

class PeerFigures {
 public:
  static PeerFigures& Instance() {
    static PeerFigures figures;
    return figures;
  }

  void Add(const std::string& name, int64_t iterations, double seconds_per_iteration) {
    samples_[name].push_back({iterations, seconds_per_iteration});
  }
  void Pair(std::string ours, std::string peer) { pairs_.emplace_back(std::move(ours), std::move(peer)); }

  ~PeerFigures() {
    for (const auto& [ours, peer] : pairs_) {
      const double a = Median(ours);
      const double b = Median(peer);
      if (a <= 0 || b <= 0) continue;
      std::printf("ratio %s / %s: %.2fx the time (%s %.1f us, %s %.1f us; peer/ours %.2fx)\n", ours.c_str(),
                  peer.c_str(), a / b, ours.c_str(), a * 1e6, peer.c_str(), b * 1e6, b / a);
    }
    std::fflush(stdout);
  }

 private:
  double Median(const std::string& name) const {
    auto found = samples_.find(name);
    if (found == samples_.end() || found->second.empty()) return 0;
    int64_t most = 0;
    for (const auto& [iterations, seconds] : found->second) most = std::max(most, iterations);
    std::vector<double> finals;
    for (const auto& [iterations, seconds] : found->second) {
      if (iterations == most) finals.push_back(seconds);
    }
    std::sort(finals.begin(), finals.end());
    return finals[finals.size() / 2];
  }

  std::map<std::string, std::vector<std::pair<int64_t, double>>> samples_;
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Declares a pair printed at exit: `ours` against `peer`.
struct PeerRatio {
  PeerRatio(std::string ours, std::string peer) { PeerFigures::Instance().Pair(std::move(ours), std::move(peer)); }
};

// Times the benchmark loop that follows it (construct it just before the
// loop; it records when the benchmark function returns).
class LoopTimer {
 public:
  LoopTimer(const benchmark::State& state, std::string name)
      : state_(state), name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}
  ~LoopTimer() {
    if (state_.iterations() == 0) return;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    PeerFigures::Instance().Add(name_, static_cast<int64_t>(state_.iterations()),
                                elapsed.count() / static_cast<double>(state_.iterations()));
  }
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

 private:
  const benchmark::State& state_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace drav::bench
