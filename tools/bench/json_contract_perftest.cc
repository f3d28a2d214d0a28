// Writing and reading a full transcript batch (100 lines of about 1 KiB of
// vendor-like JSON with quotes, backslashes and non-ASCII text, their line
// numbers, a repository and two commits) through the contract codec, under
// the context and the hub option sets, against Boost.JSON's DOM serialize
// and parse of the same bytes.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "core/contracts/transcript_upload_records.h"

namespace {

namespace json = drav::json;
using drav::TranscriptBatch;

TranscriptBatch MakeBatch() {
  TranscriptBatch batch;
  batch.session_id = "5f0c6b2e-8a43-4d0a-9a5e-0d6f3c1b2a77";
  batch.agent_id = "agent-7f3a";
  batch.vendor = "claude";
  batch.line_numbers.emplace();
  for (int i = 0; i < 100; ++i) {
    std::string line = R"({"type":"assistant","uuid":"9d1c)" + std::to_string(i) +
                       R"(","parentUuid":"9d1b","message":{"role":"assistant","content":[)";
    while (line.size() < 1000) {
      line += R"({"type":"text","text":"Reading \"src\\main.cc\" \u2014 r\u00e9sum\u00e9 of the diff: if (a < b) { return \"ok\"; }\n"},)";
      line += "{\"type\":\"text\",\"text\":\"Caf\xC3\xA9 na\xC3\xAFve \xE2\x9C\x93 ok\"},";
    }
    line += R"({"type":"text","text":"done"}]}})";
    batch.lines.push_back(std::move(line));
    batch.line_numbers->push_back(1000 + i);
  }
  batch.repository = drav::RepositoryPayload{.user_name = "Ada Lovelace",
                                             .user_email = "ada@example.com",
                                             .remote_url = "git@github.com:acme/widgets.git",
                                             .host = "github.com",
                                             .owner = "acme",
                                             .repo_name = "widgets",
                                             .branch = "fix/parser",
                                             .pr_number = 421,
                                             .pr_title = "Fix the parser's <escape> handling",
                                             .pr_url = "https://github.com/acme/widgets/pull/421",
                                             .pr_head_ref = "fix/parser"};
  batch.observed_commits = std::vector<drav::ObservedCommit>{
      {.sha = "3f2a9c1b7d", .owner = "acme", .repo_name = "widgets", .branch = "fix/parser",
       .committed_at = json::DateTimeOffset::Parse("2024-05-01T12:00:00+02:00"), .message = "Parse \"\\u\" escapes"},
      {.sha = "8b7e6d5c4a", .message = "Add tests"}};
  return batch;
}

void BM_ContractWrite(benchmark::State& state, json::Options options) {
  const TranscriptBatch batch = MakeBatch();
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
  const std::string text = *json::Write(MakeBatch(), options);
  for (auto _ : state) {
    auto batch = json::Read<TranscriptBatch>(text, options);
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_ContractRead, Context, json::ContextOptions());
BENCHMARK_CAPTURE(BM_ContractRead, Hub, json::HubOptions());

void BM_ContractRoundTrip(benchmark::State& state, json::Options options) {
  const TranscriptBatch batch = MakeBatch();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = json::Write(batch, options);
    auto back = json::Read<TranscriptBatch>(*text, options);
    bytes = text->size();
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK_CAPTURE(BM_ContractRoundTrip, Context, json::ContextOptions());
BENCHMARK_CAPTURE(BM_ContractRoundTrip, Hub, json::HubOptions());

// Boost.JSON works on the same bytes: the hub text, which it parses to a DOM
// and serializes back.
std::string HubText() { return *json::Write(MakeBatch(), json::HubOptions()); }

void BM_BoostSerialize(benchmark::State& state) {
  const boost::json::value dom = boost::json::parse(HubText());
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
  const std::string text = HubText();
  for (auto _ : state) {
    boost::json::value dom = boost::json::parse(text);
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostParse);

void BM_BoostRoundTrip(benchmark::State& state) {
  const boost::json::value dom = boost::json::parse(HubText());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = boost::json::serialize(dom);
    boost::json::value back = boost::json::parse(text);
    bytes = text.size();
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BoostRoundTrip);

}  // namespace
