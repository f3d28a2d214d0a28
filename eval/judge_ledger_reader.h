#pragma once

// Reads a judge ledger back after the judge has returned. The file comes
// from another program, so the reader is tolerant where a writer may have
// been cut off (a blank line, a line that is no JSON object, a record kind
// it does not know: each skipped) and strict where a record of a known kind
// is malformed (the read fails, naming the line).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "eval/judge_ledger.h"

namespace drav {

class JudgeLedgerReader {
 public:
  // A ledger larger than this is refused before it is read.
  static constexpr int64_t kMaxLedgerBytes = int64_t{256} << 20;

  // Opens `path` (a link is not followed) and reads it whole; another
  // process may still have it open for writing.
  static Result<JudgeLedger> Read(const std::string& path);
  // The same over the bytes of a ledger file.
  static Result<JudgeLedger> Parse(std::string_view bytes);
};

}  // namespace drav
