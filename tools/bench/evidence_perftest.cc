// Reading an evidence page is the evidence route's hot path: a 4 MiB
// "evidence-events" page of 5,000 entries, read once and the deferred bodies
// of every entry worked out, against Boost.JSON's parse of the same bytes in
// the same run (the goal: at least 0.8 times its throughput).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/eval/evidence_canonical_content.h"
#include "core/json/element_access.h"
#include "core/json/json.h"

namespace drav {
namespace {

constexpr int kEvidencePageEntries = 5'000;
constexpr size_t kEvidencePageBytes = 4 * 1024 * 1024;

// Entries of every kind, their inline texts padded so the page reaches 4 MiB.
std::string EvidencePage() {
  const size_t pad = kEvidencePageBytes / kEvidencePageEntries - 420;
  const std::string filler(pad, 'x');
  std::string page = R"({"scope_version":"v1","source_id":"AgentSession-root","entries":[)";
  for (int i = 0; i < kEvidencePageEntries; ++i) {
    if (i > 0) page += ',';
    const std::string ref = "AgentSession-root@" + std::to_string(i);
    const std::string payload = R"("payload_body":{"field":"payload","ordinal":null,"bytes":812,"ref":")" + ref + R"("})";
    const std::string head = R"({"ref":")" + ref + R"(","revision":)" + std::to_string(i) + R"(,"event_type":"E",)";
    switch (i % 4) {
      case 0:
        page += head + R"("kind":"assistant_text","text":"The answer \"quoted\" and )" + filler +
                R"(","text_body":null,)" + payload + "}";
        break;
      case 1:
        page += head + R"("kind":"tool_call","calls":[{"ordinal":0,"tool":"Bash","arguments":{"command":")" +
                filler + R"("},"arguments_body":null,"call_body":{"field":"call","ordinal":0,"bytes":90,"ref":")" +
                ref + R"("}}],"calls_total":3,)" + payload + "}";
        break;
      case 2:
        page += head + R"("kind":"tool_result","output":null,"output_body":{"field":"output","ordinal":null,)"
                R"("bytes":99999,"ref":")" + ref + R"("},"text":")" + filler + R"(",)" + payload + "}";
        break;
      default:
        page += head + R"("kind":"plan_entry","plan_kind":"task","plan_content":{"title":")" + filler +
                R"("},"text":"plan",)" + payload + "}";
        break;
    }
  }
  page += R"(],"next_cursor":null})";
  return page;
}

void BM_EvidencePageDeferredBodies(benchmark::State& state) {
  const std::string page = EvidencePage();
  size_t bodies = 0;
  for (auto _ : state) {
    const json::JsonElement parsed = json::ParseElement(page).value();
    const json::MemberViews members(parsed);
    bodies = 0;
    for (const json::MemberViews& entry : *members.Elements("entries")) {
      bodies += EvidenceCanonicalContent::Deferred(entry).size();
    }
    benchmark::DoNotOptimize(bodies);
  }
  state.counters["bodies"] = static_cast<double>(bodies);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_EvidencePageDeferredBodies)->Unit(benchmark::kMillisecond);

void BM_EvidencePageBoostJsonParse(benchmark::State& state) {
  const std::string page = EvidencePage();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(page));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_EvidencePageBoostJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drav
