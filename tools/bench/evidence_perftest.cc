// Reading an evidence page is the evidence route's hot path: a 4 MiB
// "evidence-events" page of 5,000 entries, read once and the deferred bodies
// of every entry worked out, against Boost.JSON's parse of the same bytes in
// the same run (the goal: at least 0.8 times its throughput). Reading a
// judge ledger back and expanding a judge's 200 cited handles is measured the
// same way, in lines per second against Boost.JSON's parse of each line; and
// rendering a 64 KiB "read_events" answer as a judge's page against Boost.JSON's
// parse and serialize of it. Writing a one-shot trace of 5,000 entries (about
// 800,000 characters with their bodies) is measured against Boost.JSON's
// assembly of the same entries into a document and its serialize (the goal:
// at least as fast).

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/fs/shared_read.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/json/writer.h"
#include "eval/evidence_canonical_content.h"
#include "eval/evidence_page_renderer.h"
#include "eval/evidence_trace.h"
#include "eval/judge_cite_handles.h"
#include "eval/judge_ledger_reader.h"
#include "eval/judge_ledger_writer.h"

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
    const std::string payload =
        R"("payload_body":{"field":"payload","ordinal":null,"bytes":812,"ref":")" + ref + R"("})";
    const std::string head = R"({"ref":")" + ref + R"(","revision":)" + std::to_string(i) + R"(,"event_type":"E",)";
    switch (i % 4) {
      case 0:
        page += head + R"("kind":"assistant_text","text":"The answer \"quoted\" and )" + filler +
                R"(","text_body":null,)" + payload + "}";
        break;
      case 1:
        page += head + R"("kind":"tool_call","calls":[{"ordinal":0,"tool":"Bash","arguments":{"command":")" + filler +
                R"("},"arguments_body":null,"call_body":{"field":"call","ordinal":0,"bytes":90,"ref":")" + ref +
                R"("}}],"calls_total":3,)" + payload + "}";
        break;
      case 2:
        page += head +
                R"("kind":"tool_result","output":null,"output_body":{"field":"output","ordinal":null,)"
                R"("bytes":99999,"ref":")" +
                ref + R"("},"text":")" + filler + R"(",)" + payload + "}";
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
    const std::optional<std::vector<json::MemberViews>> entries = members.Elements("entries");
    for (const json::MemberViews& entry : *entries) {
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

constexpr size_t kLedgerBytes = 16 * 1024 * 1024;
constexpr int kLedgerRowsPerPage = 12;

// A ledger of "read_events" pages, each with its rows' cites, revision runs,
// bodies and spans, written by the daemon's own writer to a real file.
struct BenchLedger {
  std::string path;
  int64_t lines = 0;
  std::vector<std::string> handles;  // 200 of the pages' row handles
};

const BenchLedger& LedgerFile() {
  static const BenchLedger ledger = [] {
    BenchLedger made;
    made.path = std::string(::getenv("TMPDIR") != nullptr ? ::getenv("TMPDIR") : "/tmp") + "/drav-ledger-bench-" +
                std::to_string(::getpid()) + ".jsonl";
    ::unlink(made.path.c_str());
    JudgeLedgerWriter writer = JudgeLedgerWriter::Create(made.path, JudgeLedgerHeader{.eval_run_id = "run"}).value();
    made.lines = 1;
    const std::string filler(2600, 'e');
    int64_t written = 0;
    for (int seq = 1; written < static_cast<int64_t>(kLedgerBytes); ++seq) {
      const std::string source = "AgentSession-" + std::to_string(seq % 7);
      JudgeLedgerPage page{.seq = seq,
                           .handle = "p" + std::to_string(seq),
                           .tool = "read_events",
                           .args_json = R"({"source":")" + source + R"(","from":)" + std::to_string(seq * 40) + "}",
                           .source = source,
                           .text = "{\"entries\":[\"" + filler + "\"]}"};
      for (int row = 1; row <= kLedgerRowsPerPage; ++row) {
        const int64_t revision = int64_t{seq} * 40 + row;
        const std::string handle = JudgeCiteHandles::Row(page.handle, row);
        page.cites.Set(handle, source + "@" + std::to_string(revision));
        page.detail.push_back({source, revision, row * 200, 180});
        page.bodies.push_back({source + "@" + std::to_string(revision), "output", std::nullopt});
        if (made.handles.size() < 200 && seq % 3 == 0) made.handles.push_back(handle);
      }
      page.revisions = {{source, int64_t{seq} * 40, int64_t{seq} * 40 + 39}};
      page.turns = {{source, seq}};
      writer.Append(page).value();
      written += page.Bytes() + 1200;
      ++made.lines;
    }
    writer.Dispose();
    // The file goes when the benchmarks end.
    static std::string written_path;
    written_path = made.path;
    std::atexit([] { ::unlink(written_path.c_str()); });
    return made;
  }();
  return ledger;
}

void BM_JudgeLedgerReadAndExpand(benchmark::State& state) {
  const BenchLedger& ledger = LedgerFile();
  int32_t dropped = 0;
  for (auto _ : state) {
    const JudgeLedger read = JudgeLedgerReader::Read(ledger.path).value();
    const JudgeCiteHandles::Expansion expansion = JudgeCiteHandles::Expand(ledger.handles, read, 200);
    dropped = expansion.dropped;
    benchmark::DoNotOptimize(expansion);
  }
  state.counters["dropped"] = dropped;
  state.SetItemsProcessed(state.iterations() * ledger.lines);
}
BENCHMARK(BM_JudgeLedgerReadAndExpand)->Unit(benchmark::kMillisecond);

// The same lines parsed by Boost.JSON, from the same file read whole, each
// document dropped as soon as it is parsed.
void BM_JudgeLedgerBoostJsonParseLines(benchmark::State& state) {
  const BenchLedger& ledger = LedgerFile();
  for (auto _ : state) {
    const std::string text = SharedFileText::ReadAllTextShared(ledger.path, size_t{64} << 20).value();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      benchmark::DoNotOptimize(boost::json::parse(std::string_view(text).substr(start, end - start)));
      start = end + 1;
    }
  }
  state.SetItemsProcessed(state.iterations() * ledger.lines);
}
BENCHMARK(BM_JudgeLedgerBoostJsonParseLines)->Unit(benchmark::kMillisecond);

// The same, with the parsed lines held until the whole file is read and
// released together, as the reader's ledger holds its records: the same
// memory kept and freed, where the peer above reuses one line's blocks for
// the next.
void BM_JudgeLedgerBoostJsonParseLinesHeld(benchmark::State& state) {
  const BenchLedger& ledger = LedgerFile();
  for (auto _ : state) {
    const std::string text = SharedFileText::ReadAllTextShared(ledger.path, size_t{64} << 20).value();
    std::vector<boost::json::value> lines;
    lines.reserve(static_cast<size_t>(ledger.lines));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(boost::json::parse(std::string_view(text).substr(start, end - start)));
      start = end + 1;
    }
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetItemsProcessed(state.iterations() * ledger.lines);
}
BENCHMARK(BM_JudgeLedgerBoostJsonParseLinesHeld)->Unit(benchmark::kMillisecond);

constexpr size_t kRenderedAnswerBytes = 64 * 1024;

// A "read_events" answer of about 64 KiB: entries of each kind (the same
// shapes as the page above), one source, a continuation.
const std::string& ReadEventsAnswer() {
  static const std::string answer = [] {
    std::string text = R"({"scope_version":"v1","source_id":"AgentSession-root","entries":[)";
    const std::string filler(300, 'x');
    for (int i = 0; text.size() < kRenderedAnswerBytes; ++i) {
      if (i > 0) text += ',';
      const std::string ref = "AgentSession-root@" + std::to_string(i);
      text += R"({"ref":")" + ref + R"(","revision":)" + std::to_string(i) +
              R"(,"event_type":"E","kind":"tool_result","output":null,"output_body":{"field":"output",)"
              R"("ordinal":null,"bytes":99999,"ref":")" +
              ref + R"("},"text":"caf\u00e9 )" + filler + R"(","n":1.50})";
    }
    text += R"(],"next_cursor":"c2"})";
    return text;
  }();
  return answer;
}

void BM_EvidencePageRenderReadEvents(benchmark::State& state) {
  const std::string& answer = ReadEventsAnswer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(EvidencePageRenderer::Render(1, "o1", "read_events", "{}", answer).value());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(answer.size()));
}
BENCHMARK(BM_EvidencePageRenderReadEvents)->Unit(benchmark::kMicrosecond);

void BM_EvidencePageBoostJsonParseSerialize(benchmark::State& state) {
  const std::string& answer = ReadEventsAnswer();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(boost::json::parse(answer)));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(answer.size()));
}
BENCHMARK(BM_EvidencePageBoostJsonParseSerialize)->Unit(benchmark::kMicrosecond);

// The entries of a one-shot trace and their fetched bodies: user texts with
// characters the conservative escaping rewrites, calls with inline and
// fetched arguments, results with fetched output.
struct TraceEntries {
  std::string page;
  json::JsonElement parsed;
  std::vector<json::MemberViews> entries;
  std::vector<std::vector<EvidenceTraceBody>> bodies;
};

const TraceEntries& OneShotTraceEntries() {
  static const TraceEntries* built = [] {
    auto* out = new TraceEntries;
    out->page = R"({"entries":[)";
    for (int i = 0; i < kEvidencePageEntries; ++i) {
      if (i > 0) out->page += ',';
      const std::string ref =
          R"("ref":"AgentSession-root@)" + std::to_string(i) + R"(","revision":)" + std::to_string(i);
      std::vector<EvidenceTraceBody> bodies;
      switch (i % 3) {
        case 0:
          out->page +=
              "{" + ref +
              R"(,"kind":"user_message","event_type":"user","text":"Port the <parser> & keep 'its' tests \u00e9 green, then run them again"})";
          break;
        case 1:
          out->page +=
              "{" + ref +
              R"(,"kind":"tool_call","event_type":"call","calls":[{"ordinal":0,"tool":"Bash","arguments":{"command":"ls -la src"}},{"ordinal":1,"tool":"Read","arguments":null}]})";
          bodies.push_back({"arguments", R"({"path":"src/parser.cc","limit":200})", 1, std::nullopt});
          break;
        default:
          out->page += "{" + ref + R"(,"kind":"tool_result","event_type":"result"})";
          bodies.push_back({"output", std::string(100, 'o') + "\nparser.cc\tlexer.cc\n", std::nullopt, std::nullopt});
          break;
      }
      // As the assembly has them: the "arguments" bodies read when fetched.
      EvidenceTraceAssembler::ParseArguments(bodies);
      out->bodies.push_back(std::move(bodies));
    }
    out->page += "]}";
    out->parsed = json::ParseElement(out->page).value();
    out->entries = *json::MemberViews(out->parsed).Elements("entries");
    return out;
  }();
  return *built;
}

// As the assembly writes it: into a buffer reserved for the budget.
std::string WriteOneShotTrace(const TraceEntries& trace) {
  std::string buffer;
  buffer.reserve(2 * 1024 * 1024);
  json::Writer writer(json::ContextOptions(), buffer);
  writer.BeginArray();
  for (size_t i = 0; i < trace.entries.size(); ++i) {
    EvidenceTraceAssembler::WriteEntry(writer, trace.entries[i], JudgeCiteHandles::OneShot(static_cast<int32_t>(i)),
                                       trace.bodies[i]);
  }
  writer.EndArray();
  writer.TrimToText();
  return buffer;
}

void BM_OneShotTraceWriteEntries(benchmark::State& state) {
  const TraceEntries& trace = OneShotTraceEntries();
  size_t chars = 0;
  for (auto _ : state) {
    const std::string text = WriteOneShotTrace(trace);
    chars = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["chars"] = static_cast<double>(chars);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chars));
}
BENCHMARK(BM_OneShotTraceWriteEntries)->Unit(benchmark::kMillisecond);

// Boost.JSON doing the assembly's job from the same input: the page parsed
// before the loop (as ours is) and the same bodies (the "arguments" bodies
// parsed), each entry's output object built from them and the array
// serialized, every iteration.
struct BoostTraceInput {
  boost::json::value page;
  std::vector<std::vector<std::pair<const EvidenceTraceBody*, boost::json::value>>> bodies;
};

const BoostTraceInput& BoostOneShotTraceInput() {
  static const BoostTraceInput* built = [] {
    const TraceEntries& trace = OneShotTraceEntries();
    auto* out = new BoostTraceInput;
    out->page = boost::json::parse(trace.page);
    for (const std::vector<EvidenceTraceBody>& bodies : trace.bodies) {
      auto& row = out->bodies.emplace_back();
      for (const EvidenceTraceBody& body : bodies) {
        row.emplace_back(&body, body.arguments ? boost::json::parse(body.text) : boost::json::value());
      }
    }
    return out;
  }();
  return *built;
}

void CopyIfPresent(const boost::json::object& from, boost::json::object& to, std::string_view from_name,
                   std::string_view to_name, bool null_when_absent) {
  if (const boost::json::value* value = from.if_contains(from_name); value != nullptr && value->is_string()) {
    to.emplace(to_name, *value);
  } else if (null_when_absent) {
    to.emplace(to_name, nullptr);
  }
}

std::string BoostOneShotTrace(const BoostTraceInput& input) {
  boost::json::array entries;
  const boost::json::array& page = input.page.as_object().at("entries").as_array();
  entries.reserve(page.size());
  for (size_t i = 0; i < page.size(); ++i) {
    const boost::json::object& entry = page[i].as_object();
    boost::json::object out;
    CopyIfPresent(entry, out, "ref", "ref", true);
    out.emplace("cite", JudgeCiteHandles::OneShot(static_cast<int32_t>(i)));
    CopyIfPresent(entry, out, "kind", "kind", true);
    CopyIfPresent(entry, out, "event_type", "type", true);
    CopyIfPresent(entry, out, "text", "text", false);
    CopyIfPresent(entry, out, "output", "output", false);
    CopyIfPresent(entry, out, "plan_kind", "plan_kind", false);
    if (const boost::json::value* plan = entry.if_contains("plan_content"); plan != nullptr && !plan->is_null()) {
      out.emplace("plan_content", *plan);
    }
    const auto& bodies = input.bodies[i];
    if (const boost::json::value* calls = entry.if_contains("calls"); calls != nullptr && calls->is_array()) {
      boost::json::array written;
      for (const boost::json::value& call_value : calls->as_array()) {
        const boost::json::object& call = call_value.as_object();
        const auto* ordinal_value = call.if_contains("ordinal");
        const int64_t ordinal = ordinal_value != nullptr && ordinal_value->is_int64() ? ordinal_value->as_int64() : 0;
        boost::json::object call_out;
        call_out.emplace("ordinal", ordinal);
        CopyIfPresent(call, call_out, "tool", "tool", true);
        const boost::json::value* arguments = call.if_contains("arguments");
        const auto body = std::find_if(bodies.begin(), bodies.end(), [ordinal](const auto& b) {
          return b.first->field == "arguments" && b.first->ordinal == ordinal;
        });
        if (arguments != nullptr && !arguments->is_null()) {
          call_out.emplace("arguments", *arguments);
        } else if (body != bodies.end()) {
          call_out.emplace("arguments", body->second);
        } else {
          call_out.emplace("arguments", nullptr);
        }
        written.emplace_back(std::move(call_out));
      }
      out.emplace("calls", std::move(written));
    }
    for (const auto& [body, parsed] : bodies) {
      if (body->field == "arguments") continue;
      out.emplace(body->ordinal ? body->field + "[" + std::to_string(*body->ordinal) + "]" : body->field, body->text);
    }
    entries.emplace_back(std::move(out));
  }
  return boost::json::serialize(entries);
}

void BM_OneShotTraceBoostJsonSerialize(benchmark::State& state) {
  const BoostTraceInput& input = BoostOneShotTraceInput();
  // Both sides must write the same trace, or the comparison means nothing.
  if (boost::json::parse(BoostOneShotTrace(input)) != boost::json::parse(WriteOneShotTrace(OneShotTraceEntries()))) {
    state.SkipWithError("Boost.JSON's trace differs from the assembly's");
    return;
  }
  size_t chars = 0;
  for (auto _ : state) {
    const std::string text = BoostOneShotTrace(input);
    chars = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chars));
}
BENCHMARK(BM_OneShotTraceBoostJsonSerialize)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drav
