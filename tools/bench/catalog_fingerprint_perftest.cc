// What watching the vendors' catalog files costs: the canonical digest of a
// Codex-sized catalog (read, parse, drop the volatile members, hash), and a
// re-check of an unchanged file, which must stay one stat.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/headless/catalog_path_stat.h"
#include "tools/process_scratch.h"

namespace drav {
namespace {

// About 64 KiB: a models cache of 200 entries with a refreshed time stamp.
std::string CatalogText() {
  std::string text = R"({"fetched_at":"2026-12-16T10:00:00Z","etag":"W/\"abc\"","models":[)";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) text += ',';
    text += R"({"model":"gpt-model-)" + std::to_string(i) + R"(","displayName":"Model )" + std::to_string(i) +
            R"(","description":"A model for coding tasks with a long description of what it does best.",)"
            R"("reasoning":["low","medium","high"],"default":false,"context_window":200000})";
  }
  text += "]}";
  return text;
}

class CatalogFile {
 public:
  CatalogFile() {
    dir_ = std::filesystem::path(tools::ScratchDirectory()) / "catalog";
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "models_cache.json").string();
    std::ofstream(path_) << CatalogText();
  }
  ~CatalogFile() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

void BM_CatalogContentDigest(benchmark::State& state) {
  const std::string text = CatalogText();
  for (auto _ : state) benchmark::DoNotOptimize(CatalogContentDigest::Of(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CatalogContentDigest)->Unit(benchmark::kMicrosecond);

void BM_CatalogPathStatFirstLook(benchmark::State& state) {
  CatalogFile file;
  for (auto _ : state) benchmark::DoNotOptimize(CatalogPathStat::Of(file.path()));
}
BENCHMARK(BM_CatalogPathStatFirstLook)->Unit(benchmark::kMicrosecond);

void BM_CatalogPathStatUnchanged(benchmark::State& state) {
  CatalogFile file;
  const CatalogPathStat first = CatalogPathStat::Of(file.path());
  for (auto _ : state) benchmark::DoNotOptimize(CatalogPathStat::Of(file.path(), first));
}
BENCHMARK(BM_CatalogPathStatUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace drav
