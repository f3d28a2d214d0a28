#pragma once

// The records of a judge ledger ("q<N>.ledger.jsonl"): what one judge was
// shown and what it asked for. The daemon writes the header, its own pages
// and, for a one-shot question, the footer; the judge MCP server appends its
// pages, its calls and its footer after them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/values.h"
#include "eval/evidence_canonical_content.h"
#include "eval/evidence_run_records.h"

namespace drav {

struct JudgeLedgerHeader {
  std::string eval_run_id;
  std::string question_id;
  std::string scope_version;
  EvidenceRunBudgets budgets;
  std::optional<json::DateTimeOffset> soft_deadline;
  json::DateTimeOffset started_at;

  bool operator==(const JudgeLedgerHeader&) const = default;
};

// The revisions `from` to `to` of a source, both included.
struct RevisionRun {
  std::optional<std::string> source_id;
  int64_t from = 0;
  int64_t to = 0;

  bool operator==(const RevisionRun&) const = default;
};

struct SourceTurn {
  std::optional<std::string> source_id;
  int32_t turn = 0;

  bool operator==(const SourceTurn&) const = default;
};

// One page of evidence text as the judge saw it.
struct JudgeLedgerPage {
  int32_t seq = 0;
  std::string handle;
  std::string tool;
  std::string args_json = "{}";  // one complete JSON value
  std::optional<std::string> source;
  std::string text;
  std::vector<RevisionRun> revisions;
  std::vector<SourceTurn> turns;
  std::vector<EvidenceBodyRef> bodies;
  std::vector<EvidenceTraceSpan> detail;
  // Row handle to the evidence reference text it stands for, in the order
  // the rows were numbered; a handle appears once.
  json::Map<std::string> cites;
  bool has_next = false;
  std::optional<std::string> next;
  std::vector<std::string> ledger_sources;
  std::vector<RevisionRun> citable;

  // The UTF-8 length of the text, whatever a file said.
  int32_t Bytes() const { return static_cast<int32_t>(text.size()); }

  // Member by member; `cites` as a map, whatever the order of its entries.
  bool operator==(const JudgeLedgerPage& other) const;
};

// One tool call of the judge; only the judge MCP server writes these.
struct JudgeLedgerCall {
  int32_t seq = 0;
  std::string tool;
  std::string args_json;
  std::string outcome;  // "not_executed": not carried out, not counted
  std::optional<std::string> stop_reason;
  std::optional<std::string> error;
  int32_t bytes = 0;

  bool operator==(const JudgeLedgerCall&) const = default;
};

inline constexpr std::string_view kJudgeCallNotExecuted = "not_executed";

struct JudgeLedgerFooter {
  int32_t tool_calls = 0;
  int64_t delivered_bytes = 0;
  std::optional<std::string> stop_reason;
  std::vector<std::string> sources_refused;
  json::DateTimeOffset ended_at;

  bool operator==(const JudgeLedgerFooter&) const = default;
};

}  // namespace drav
