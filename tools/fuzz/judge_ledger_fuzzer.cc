// Arbitrary bytes as a judge ledger, as the judge MCP server (another
// program) may leave it: reading never crashes, a page's byte count is its
// text's, every page read writes back to a record that reads as the same
// page, and the queries over the loaded ledger answer without failing. The
// same bytes as a server's answer to each evidence tool: a rendered page is
// JSON, its spans lie within its text at a row's brace, and it writes as a
// ledger record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/json/writer.h"
#include "eval/evidence_page_renderer.h"
#include "eval/judge_cite_handles.h"
#include "eval/judge_ledger_reader.h"
#include "eval/judge_ledger_writer.h"

namespace {

void RenderFuzzedAnswer(std::string_view answer) {
  static constexpr std::string_view kTools[] = {"list_turns",      "read_events",     "read_body",
                                                "list_calls",      "summarize_calls", "list_authorizations",
                                                "read_plan_ledger"};
  for (std::string_view tool : kTools) {
    drav::Result<drav::JudgeLedgerPage> page = drav::EvidencePageRenderer::Render(1, "o1", tool, "{}", answer);
    if (!page) continue;
    if (!drav::json::ParseElement(page->text)) std::abort();
    for (const drav::EvidenceTraceSpan& span : page->detail) {
      if (span.start < 0 || span.length <= 0 ||
          static_cast<size_t>(span.start) + static_cast<size_t>(span.length) > page->text.size()) {
        std::abort();
      }
      if (tool == "read_events" && page->text[static_cast<size_t>(span.start)] != '{') std::abort();
    }
    for (const drav::RevisionRun& run : page->revisions) {
      if (run.from > run.to) std::abort();
    }
    drav::json::Writer writer(drav::json::ContextOptions());
    writer.BeginObject();
    drav::JudgeLedgerWriter::WritePageFields(writer, *page);
    writer.EndObject();
    if (!writer.ok()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using drav::JudgeLedger;
  using drav::JudgeLedgerPage;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RenderFuzzedAnswer(bytes);
  drav::Result<JudgeLedger> ledger = drav::JudgeLedgerReader::Parse(bytes);
  if (!ledger) return 0;

  std::vector<std::string> handles;
  for (const JudgeLedgerPage& page : ledger->pages()) {
    if (page.Bytes() != static_cast<int32_t>(page.text.size())) std::abort();
    drav::json::Writer writer(drav::json::ContextOptions());
    writer.BeginObject();
    drav::JudgeLedgerWriter::WritePageFields(writer, page);
    writer.EndObject();
    if (!writer.ok()) std::abort();
    drav::Result<JudgeLedger> again = drav::JudgeLedgerReader::Parse(writer.text());
    if (!again || again->pages().size() != 1 || !(again->pages()[0] == page)) std::abort();
    for (const auto& [row, reference] : page.cites) {
      handles.push_back(row);
      handles.push_back(reference);
    }
  }
  const drav::JudgeCiteHandles::Expansion expansion = drav::JudgeCiteHandles::Expand(handles, *ledger, 200);
  if (expansion.references.size() > 200 || expansion.dropped < 0) std::abort();
  (void)ledger->ToolCalls();
  return 0;
}
