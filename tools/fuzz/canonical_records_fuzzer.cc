// The canonical batch, work-context, first-run and skills records read from
// arbitrary bytes, and the line-capture rules over arbitrary lines: a read
// never crashes, a refusal says where, and a record that reads writes back
// and reads again equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/contracts/canonical_batch_records.h"
#include "core/contracts/first_run_records.h"
#include "core/contracts/skills_records.h"
#include "core/contracts/work_context_records.h"
#include "recording/canonical/capture_rule.h"

namespace {

using namespace drav;

template <class T>
void RoundTrip(std::string_view input) {
  auto first = json::Read<T>(input);
  if (!first) {
    if (first.error().subject.empty() || first.error().message.find("Path: ") == std::string::npos) std::abort();
    return;
  }
  auto text = json::Write(*first);
  if (!text) return;
  auto second = json::Read<T>(*text);
  if (!second || !(*second == *first)) std::abort();
  auto again = json::Write(*second);
  if (!again || *again != *text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 15) {
    case 0: RoundTrip<CanonicalTranscriptBatch>(input); break;
    case 1: RoundTrip<CanonicalBatchEvent>(input); break;
    case 2: RoundTrip<SessionSummaryDto>(input); break;
    case 3: RoundTrip<WorkItemDto>(input); break;
    case 4: RoundTrip<WorkItemTopologyDto>(input); break;
    case 5: RoundTrip<WorkItemErrorDto>(input); break;
    case 6: RoundTrip<CreateFirstRunFlowRequest>(input); break;
    case 7: RoundTrip<ReportFirstRunImportOutcomeRequest>(input); break;
    case 8: RoundTrip<FirstRunFlowResponse>(input); break;
    case 9: RoundTrip<SkillsLedger>(input); break;
    case 10: RoundTrip<SkillsManifest>(input); break;
    case 11: {
      const LineCapture capture = CaptureRule::Of(input);
      if (capture == LineCapture::kKept && input.size() > CaptureRule::kKeptBytes) std::abort();
      // A capture-loss record names one of the marker words somewhere.
      if (CaptureLossLine::Is(input) && input.find("drav_capture_loss") == std::string_view::npos &&
          input.find("redacted_oversize_line") == std::string_view::npos &&
          input.find("redacted_unparsable_line") == std::string_view::npos) {
        std::abort();
      }
      break;
    }
    case 12: RoundTrip<SkillsSnapshotResponse>(input); break;
    case 13: RoundTrip<ReportFirstRunImportRequest>(input); break;
    case 14: RoundTrip<ReportFirstRunMachineActionRequest>(input); break;
  }
  return 0;
}
