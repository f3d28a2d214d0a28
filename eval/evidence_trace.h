#pragma once

// The one-shot route of an evidence run: when the whole event trace of the
// available sources fits the prompt's budget, it is read once, while the run
// is prepared, and written as one compact JSON text that every question's
// prompt carries; otherwise the judges read the evidence themselves, page by
// page (the retrieval route).
//
// The trace is written with conservative escaping, so it is pure ASCII and
// its characters, bytes and UTF-16 units agree. Too large and failed reads
// are results; only the caller's cancellation (or a server URL that is no
// URL) is an error.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/json/values.h"
#include "core/wire/eval_evidence_records.h"
#include "eval/evidence_route.h"
#include "eval/evidence_run_records.h"

namespace drav {

class EvidenceReadClient;
struct EvidenceBodyRef;

namespace json {
class MemberViews;
class Writer;
}  // namespace json

// What the assembly reads with.
struct EvidenceTraceReadContext {
  const EvidenceReadClient& client;
  std::string token;              // the held scope's token, sent with every read
  int32_t page_budget_bytes = 0;  // sent as "budget_bytes" with every page read
};

// One deferred body, its chunks joined.
struct EvidenceTraceBody {
  std::string field;
  std::string text;
  std::optional<int32_t> ordinal;
  // An "arguments" body's text read as JSON (ParseArguments), which the
  // entry is written from.
  std::optional<json::JsonElement> arguments;

  bool operator==(const EvidenceTraceBody&) const = default;
};

struct EvidenceTraceResult {
  bool fits = false;
  std::string trace_json;  // empty unless it fits
  int32_t chars = 0;       // its length when it fits
  // When it fits, its length; when too large, a size known to exceed the
  // budget; after a failed read, 0.
  int64_t total_chars = 0;
  std::map<std::string, std::string> cites;  // cite handle -> the entry's ref ("" without one)
  std::vector<EvidenceTraceSpan> detail;     // one per entry, in write order
  int32_t reads = 0;                         // event-page requests made
  // The failed read's status: its HTTP status, 0 without an answer, or the
  // 2xx status of an answer that could not be used.
  std::optional<int32_t> failed_status;

  static EvidenceTraceResult TooLarge(int64_t total_chars, int32_t reads);
  static EvidenceTraceResult Failed(int32_t status, int32_t reads);

  bool operator==(const EvidenceTraceResult&) const = default;
};

class EvidenceTraceAssembler {
 public:
  // The status of a body read whose bodies do not fit (or are not text).
  static constexpr int32_t kBodiesDoNotFit = -1;
  static constexpr int64_t kMinBytesPerRevision = 32;
  static constexpr int32_t kMaxBodyChunkBytes = 65'536;

  struct BodiesRead {
    std::vector<EvidenceTraceBody> bodies;
    bool failed = false;
    int32_t status = 0;
  };

  // `sources` in the scope's order; `budget_chars` the characters the
  // trace may take.
  static boost::asio::awaitable<Result<EvidenceTraceResult>> AssembleAsync(
      const EvidenceTraceReadContext& context, const std::vector<EvidenceSourceDto>& sources, int32_t budget_chars,
      CancelToken cancel);
  // The lower bound: 32 bytes for each revision of every available source
  // already exceed the budget.
  static bool CannotFit(const std::vector<EvidenceSourceDto>& sources, int32_t budget_chars);
  // The deferred bodies of one page entry, read chunk by chunk within
  // `remaining_bytes`.
  static boost::asio::awaitable<Result<BodiesRead>> ReadBodiesAsync(const EvidenceTraceReadContext& context,
                                                                    const std::vector<EvidenceBodyRef>& deferred,
                                                                    int64_t remaining_bytes, CancelToken cancel);
  // One entry object, in the trace's member order, to a compact writer.
  static void WriteEntry(json::Writer& writer, const json::MemberViews& entry, std::string_view cite,
                         const std::vector<EvidenceTraceBody>& bodies);
  // Reads every "arguments" body as JSON, once, for WriteEntry; false when
  // one is no JSON.
  static bool ParseArguments(std::vector<EvidenceTraceBody>& bodies);
};

class EvidenceRouteChoice {
 public:
  // One-shot when the trace fits, else retrieval, with the assembly's result.
  static boost::asio::awaitable<Result<std::pair<EvidenceRoute, EvidenceTraceResult>>> ChooseAsync(
      const EvidenceTraceReadContext& context, const std::vector<EvidenceSourceDto>& sources, int32_t budget_chars,
      CancelToken cancel);
};

}  // namespace drav
