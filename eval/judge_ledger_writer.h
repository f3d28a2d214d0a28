#pragma once

// Writes a judge ledger: creates the file new and owner-only (an existing
// ledger is never overwritten) and appends records, each one compact JSON
// object of plain ASCII and a line feed, built whole in memory and handed to
// the file in one write. Nothing is synchronised to the disk: the judge MCP
// server reads what the operating system holds.

#include <string>

#include "core/base/error.h"
#include "core/fs/unique_fd.h"
#include "eval/judge_ledger_records.h"

namespace drav::json {
class Writer;
}

namespace drav {

class JudgeLedgerWriter {
 public:
  // Creates `path` (0600, create-new, a link there not followed) and writes
  // the header record.
  static Result<JudgeLedgerWriter> Create(const std::string& path, const JudgeLedgerHeader& header);

  // A page whose arguments are not one complete JSON value is refused before
  // a byte reaches the file; a failed write leaves the records before it.
  Result<void> Append(const JudgeLedgerPage& page);
  Result<void> Append(const JudgeLedgerFooter& footer);
  // Closes the file, so that the judge MCP server may append to it.
  void Dispose() { fd_.Reset(); }

  // The page members, "kind" first, into an object the writer has open: the
  // run file's seeded pages have exactly the members of the ledger's. Fails
  // the writer when the arguments are not one complete JSON value.
  static void WritePageFields(json::Writer& writer, const JudgeLedgerPage& page);
  // The member "budgets" and its object.
  static void WriteBudgets(json::Writer& writer, const EvidenceRunBudgets& budgets);

 private:
  JudgeLedgerWriter(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Result<void> WriteLine(const json::Writer& record);

  UniqueFd fd_;
  std::string path_;
};

}  // namespace drav
