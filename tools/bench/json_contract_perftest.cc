// Writing and reading a transcript-batch-sized record (100 lines of 1 KiB of
// JSON text each) through the contract codec, against Boost.JSON's own DOM
// serialize and parse of the same document.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "core/json/codec.h"

namespace drav::bench {

struct BatchLine {
  int64_t line_number = 0;
  std::string content;
  bool operator==(const BatchLine&) const = default;
  static constexpr auto kJson = json::Record("BatchLine", json::Member("line_number", &BatchLine::line_number),
                                             json::Member("content", &BatchLine::content));
};

struct Batch {
  std::string session_id;
  std::string vendor;
  std::vector<BatchLine> lines;
  bool operator==(const Batch&) const = default;
  static constexpr auto kJson =
      json::Record("Batch", json::Member("session_id", &Batch::session_id), json::Member("vendor", &Batch::vendor),
                   json::Member("lines", &Batch::lines));
};

}  // namespace drav::bench

DRAV_JSON_INSTANTIATE(bench::Batch)

namespace {

using drav::bench::Batch;
namespace json = drav::json;

Batch MakeBatch() {
  Batch batch;
  batch.session_id = "5f0c6b2e-8a43-4d0a-9a5e-0d6f3c1b2a77";
  batch.vendor = "claude";
  for (int i = 0; i < 100; ++i) {
    std::string line = R"({"type":"assistant","uuid":")" + std::to_string(i) + R"(","message":{"content":[)";
    while (line.size() < 1000) line += R"({"type":"text","text":"Reading the file <src/main.cc> & fixing it."},)";
    line += R"({"type":"text","text":"done"}]}})";
    batch.lines.push_back({i + 1, line});
  }
  return batch;
}

boost::json::value ToDom(const Batch& batch) {
  boost::json::array lines;
  for (const auto& l : batch.lines) lines.push_back({{"line_number", l.line_number}, {"content", l.content}});
  return {{"session_id", batch.session_id}, {"vendor", batch.vendor}, {"lines", std::move(lines)}};
}

void BM_ContractWrite(benchmark::State& state, json::Options options) {
  Batch batch = MakeBatch();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = json::Write(batch, options);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK_CAPTURE(BM_ContractWrite, Context, json::ContextOptions());
BENCHMARK_CAPTURE(BM_ContractWrite, Hub, json::HubOptions());

void BM_ContractRead(benchmark::State& state, json::Options options) {
  std::string text = *json::Write(MakeBatch(), options);
  for (auto _ : state) {
    auto batch = json::Read<Batch>(text, options);
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_ContractRead, Context, json::ContextOptions());
BENCHMARK_CAPTURE(BM_ContractRead, Hub, json::HubOptions());

void BM_BoostSerialize(benchmark::State& state) {
  boost::json::value dom = ToDom(MakeBatch());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = boost::json::serialize(dom);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BoostSerialize);

void BM_BoostParse(benchmark::State& state) {
  std::string text = boost::json::serialize(ToDom(MakeBatch()));
  for (auto _ : state) {
    boost::json::value dom = boost::json::parse(text);
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostParse);

}  // namespace
