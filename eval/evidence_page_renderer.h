#pragma once

// Renders the evidence pages the daemon shows a retrieval judge itself (the
// orientation and first view): the server's answer to one evidence read,
// re-emitted as compact JSON with the page's handle, a continuation flag and
// a cite handle beside every reference the judge may cite, together with the
// ledger's record of what the page showed. One pass per answer: row offsets
// are the writer's running byte count, so no second parse is needed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "eval/evidence_run_records.h"
#include "eval/judge_ledger_records.h"

namespace drav {

class EvidencePageRenderer {
 public:
  // The most sources one page of the sources listing shows.
  static constexpr int32_t kSourcesPerPage = 50;

  // One answer of "list_turns", "read_events", "read_body", "list_calls",
  // "summarize_calls", "list_authorizations" or "read_plan_ledger". Another
  // tool is an "argument" error ("no page rendering for <tool>"); an answer
  // that is no JSON, whose top level is no object or whose plan sources hold
  // a value that is no string, is the reader's "invalid" error.
  static Result<JudgeLedgerPage> Render(int32_t seq, std::string_view handle, std::string_view tool,
                                        std::string_view args_json, std::string_view answer);
  // One page of the run's sources, from `from` (clamped to the list).
  static JudgeLedgerPage RenderSources(int32_t seq, std::string_view handle, std::string_view args_json,
                                       const std::vector<EvidenceRunSource>& sources, int32_t from);
  // The revisions as runs, ascending, duplicates dropped: 3, 1, 2, 2, 7 give
  // 1-3 and 7-7.
  static std::vector<RevisionRun> Runs(const std::optional<std::string>& source, std::vector<int64_t> revisions);
};

}  // namespace drav
