#pragma once

// The small records that travel between the steps of an evidence-route run:
// a judge's budgets, a source as the judge sees it, and where one entry lies
// in an assembled evidence text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/wire/eval_evidence_records.h"

namespace drav {

namespace json {
class Writer;
}  // namespace json

// The budgets of one retrieval judge, from the catalog's advertisement.
struct EvidenceRunBudgets {
  int32_t max_tool_calls = 0;
  int64_t judge_byte_budget_bytes = 0;
  int32_t page_budget_bytes = 0;

  bool operator==(const EvidenceRunBudgets&) const = default;
};

// One evidence source as the judge sees it.
struct EvidenceRunSource {
  std::string source_id;
  std::string kind;
  bool available = false;
  int64_t first_revision = 0;
  int64_t revision_cutoff = 0;  // inclusive
  std::optional<int32_t> turn_count;

  bool operator==(const EvidenceRunSource&) const = default;

  // Available exactly when the manifest says "available".
  static EvidenceRunSource From(const EvidenceSourceDto& source);
  // The source as one object, its id under `id_member` ("source_id" in a
  // run file, "source" in a judge's page), a missing turn count as null.
  void WriteTo(json::Writer& writer, std::string_view id_member) const;
};

// Where one entry of an assembled evidence text lies, in UTF-8 bytes.
struct EvidenceTraceSpan {
  std::string source_id;
  int64_t revision = 0;
  int32_t start = 0;   // the entry's opening brace
  int32_t length = 0;  // the entry object's length

  bool operator==(const EvidenceTraceSpan&) const = default;
};

}  // namespace drav
