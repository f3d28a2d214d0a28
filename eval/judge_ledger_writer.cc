/*
 * Turns ledger records into lines of JSON. Each record is built in a json::Writer of its own, and
 * WriteLine is the one place where its text goes to the descriptor. The field helpers return
 * nothing: a failure while building stays in the writer until WriteLine asks for it. Create comes
 * first, since the constructor is private, and after Dispose an append is refused.
 */
#include "eval/judge_ledger_writer.h"

#include <utility>

#include "core/fs/owner_only.h"
#include "core/json/json.h"
#include "core/json/writer.h"

namespace drav {
namespace {

// An absent string becomes null and an empty one stays "", so the two remain distinct in the file.
void OptionalLedgerString(json::Writer& writer, const std::optional<std::string>& text) {
  if (text) {
    writer.String(*text);
  } else {
    writer.Null();
  }
}

void LedgerDateTime(json::Writer& writer, const json::DateTimeOffset& at) { writer.PlainString(at.ToString()); }

// An array of rows, each an array of the members `write_row` writes.
template <typename Row, typename WriteRow>
void LedgerRows(json::Writer& writer, const std::vector<Row>& rows, WriteRow write_row) {
  // The outer array is written even for no rows, so an empty list gives [] and the member keeps
  // its type.
  writer.BeginArray();
  for (const Row& row : rows) {
    writer.BeginArray();
    write_row(row);
    writer.EndArray();
  }
  writer.EndArray();
}

void LedgerRevisionRuns(json::Writer& writer, const std::vector<RevisionRun>& runs) {
  // Row members have no names, so their order is the format: source, from, to. Revisions 3 to 5 of
  // s1 give ["s1",3,5]; without a source the row is [null,3,5].
  LedgerRows(writer, runs, [&writer](const RevisionRun& run) {
    OptionalLedgerString(writer, run.source_id);
    writer.Int64(run.from);
    writer.Int64(run.to);
  });
}

void LedgerStrings(json::Writer& writer, const std::vector<std::string>& texts) {
  writer.BeginArray();
  for (const std::string& text : texts) writer.String(text);
  writer.EndArray();
}

void LedgerSourceTurns(json::Writer& writer, const std::vector<SourceTurn>& turns) {
  LedgerRows(writer, turns, [&writer](const SourceTurn& turn) {
    OptionalLedgerString(writer, turn.source_id);
    writer.Int64(turn.turn);
  });
}

void LedgerBodyRefs(json::Writer& writer, const std::vector<EvidenceBodyRef>& bodies) {
  LedgerRows(writer, bodies, [&writer](const EvidenceBodyRef& body) {
    writer.String(body.ref);
    writer.String(body.field);
    // A missing ordinal is written as null, which keeps the row at three elements.
    if (body.ordinal) {
      writer.Int64(*body.ordinal);
    } else {
      writer.Null();
    }
  });
}

void LedgerTraceSpans(json::Writer& writer, const std::vector<EvidenceTraceSpan>& spans) {
  // The order is source, revision, start, length; three of the four are bare numbers, so swapping
  // two would still give valid JSON with another meaning.
  LedgerRows(writer, spans, [&writer](const EvidenceTraceSpan& span) {
    writer.String(span.source_id);
    writer.Int64(span.revision);
    writer.Int64(span.start);
    writer.Int64(span.length);
  });
}

void LedgerCites(json::Writer& writer, const json::Map<std::string>& cites) {
  writer.BeginObject();
  // Entries go out in the map's own iteration order, without sorting.
  for (const auto& [row, reference] : cites) {
    writer.Name(row);
    writer.String(reference);
  }
  writer.EndObject();
}

}  // namespace

void JudgeLedgerWriter::WriteBudgets(json::Writer& writer, const EvidenceRunBudgets& budgets) {
  writer.PlainName("budgets");
  writer.BeginObject();
  writer.PlainName("max_tool_calls");
  writer.Int64(budgets.max_tool_calls);
  writer.PlainName("judge_byte_budget_bytes");
  writer.Int64(budgets.judge_byte_budget_bytes);
  writer.PlainName("page_budget_bytes");
  writer.Int64(budgets.page_budget_bytes);
  writer.EndObject();
}

// Expects the caller to have an object open and to close it afterwards, so the members can be
// placed in a ledger line or in another document.
void JudgeLedgerWriter::WritePageFields(json::Writer& writer, const JudgeLedgerPage& page) {
  // The arguments are checked whole before they are copied: the writer's own
  // copy stops at the end of the first value and would let trailing text by.
  Result<json::JsonElement> args = json::ParseElement(page.args_json);
  if (!args) {
    // Nothing has been written for this page yet. The failure is kept in the writer; Append still
    // closes its object, and WriteLine then refuses the record.
    writer.Fail("The page's arguments are not one complete JSON value: " + args.error().message);
    return;
  }
  writer.PlainName("kind");
  writer.PlainString("page");
  writer.PlainName("seq");
  writer.Int64(page.seq);
  writer.PlainName("handle");
  writer.String(page.handle);
  writer.PlainName("tool");
  writer.String(page.tool);
  writer.PlainName("args");
  // The parsed value goes in as JSON and not as a quoted string: args_json {"a":1} becomes
  // "args":{"a":1}.
  writer.Element(*args);
  writer.PlainName("source");
  OptionalLedgerString(writer, page.source);
  writer.PlainName("bytes");
  // Counts the text before JSON escaping: "é" counts as 2, although its ASCII escape in the line
  // takes six characters.
  writer.Int64(page.Bytes());
  writer.PlainName("text");
  writer.String(page.text);
  writer.PlainName("revisions");
  LedgerRevisionRuns(writer, page.revisions);
  writer.PlainName("turns");
  LedgerSourceTurns(writer, page.turns);
  writer.PlainName("bodies");
  LedgerBodyRefs(writer, page.bodies);
  writer.PlainName("detail");
  LedgerTraceSpans(writer, page.detail);
  writer.PlainName("cites");
  LedgerCites(writer, page.cites);
  writer.PlainName("has_next");
  writer.Bool(page.has_next);
  writer.PlainName("next");
  OptionalLedgerString(writer, page.next);
  // This list and citable are left out when empty, unlike the lists above, which are written as
  // []. A reader has to take a missing member as an empty list.
  if (!page.ledger_sources.empty()) {
    writer.PlainName("ledger_sources");
    LedgerStrings(writer, page.ledger_sources);
  }
  if (!page.citable.empty()) {
    writer.PlainName("citable");
    LedgerRevisionRuns(writer, page.citable);
  }
}

Result<JudgeLedgerWriter> JudgeLedgerWriter::Create(const std::string& path, const JudgeLedgerHeader& header) {
  Result<UniqueFd> fd = OwnerOnlyFile::CreateNew(path);
  if (!fd) return fd.error();
  // The ledger takes over the descriptor before the header is built, so an early return below
  // leaves no loose descriptor behind.
  JudgeLedgerWriter ledger(std::move(*fd), path);
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.PlainName("kind");
  writer.PlainString("header");
  writer.PlainName("version");
  writer.Int64(1);
  writer.PlainName("eval_run_id");
  writer.String(header.eval_run_id);
  writer.PlainName("question_id");
  writer.String(header.question_id);
  writer.PlainName("scope_version");
  writer.String(header.scope_version);
  WriteBudgets(writer, header.budgets);
  writer.PlainName("soft_deadline");
  // The deadline member is present either way, with null standing for no deadline.
  if (header.soft_deadline) {
    LedgerDateTime(writer, *header.soft_deadline);
  } else {
    writer.Null();
  }
  writer.PlainName("started_at");
  LedgerDateTime(writer, header.started_at);
  writer.EndObject();
  if (Result<void> written = ledger.WriteLine(writer); !written) return written.error();
  return ledger;
}

Result<void> JudgeLedgerWriter::Append(const JudgeLedgerPage& page) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  WritePageFields(writer, page);
  writer.EndObject();
  return WriteLine(writer);
}

// The counts are written as the caller gives them; nothing is added up from the pages appended
// earlier.
Result<void> JudgeLedgerWriter::Append(const JudgeLedgerFooter& footer) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.PlainName("kind");
  writer.PlainString("footer");
  writer.PlainName("tool_calls");
  writer.Int64(footer.tool_calls);
  writer.PlainName("delivered_bytes");
  writer.Int64(footer.delivered_bytes);
  writer.PlainName("stop_reason");
  OptionalLedgerString(writer, footer.stop_reason);
  writer.PlainName("sources_refused");
  LedgerStrings(writer, footer.sources_refused);
  writer.PlainName("ended_at");
  LedgerDateTime(writer, footer.ended_at);
  writer.EndObject();
  return WriteLine(writer);
}

Result<void> JudgeLedgerWriter::WriteLine(const json::Writer& record) {
  // Checked before anything else, so a record that failed while being built, such as a page with
  // bad arguments, puts nothing in the file.
  if (!record.ok()) return Error::Make(ErrorReason::kInvalid, "Cannot write a judge ledger record: " + record.error());
  if (!fd_.valid()) return Error::Make(ErrorReason::kInvalidOperation, "The judge ledger '" + path_ + "' is closed.");
  std::string line(record.text());
  // The line feed joins the text before the write, so a record and its end are handed over
  // together.
  line += '\n';
  // WriteAll reports an errno value, with 0 for success.
  if (const int err = WriteAll(fd_.get(), line); err != 0) return Error::FromErrno(err, "Cannot append to", path_);
  return {};
}

}  // namespace drav
