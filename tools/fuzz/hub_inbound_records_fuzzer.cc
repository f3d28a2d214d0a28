// The records the daemon reads from outside: the server's hub answers and
// requests, and the commit-journal and transcript-spool lines. The first
// byte picks the record, the rest is read; a record that reads writes back
// and reads again equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "core/contracts/agent_control_records.h"
#include "core/contracts/agent_pid_record.h"
#include "core/contracts/agent_report_records.h"
#include "core/contracts/canonical_batch_records.h"
#include "core/contracts/command_ack_records.h"
#include "core/contracts/daemon_registration_records.h"
#include "core/contracts/headless_prompt_records.h"
#include "core/contracts/input_handover_records.h"
#include "core/contracts/launch_command_records.h"
#include "core/contracts/relay_records.h"
#include "core/contracts/transcript_upload_records.h"

namespace {

using namespace drav;

template <class T>
void RoundTrip(std::string_view input, const json::Options& options) {
  auto first = json::Read<T>(input, options);
  if (!first) {
    // A refusal always says where.
    if (first.error().subject.empty() || first.error().message.find("Path: ") == std::string::npos) std::abort();
    return;
  }
  auto text = json::Write(*first, options);
  if (!text) return;
  auto second = json::Read<T>(*text, options);
  if (!second || !(*second == *first)) std::abort();
  auto again = json::Write(*second, options);
  if (!again || *again != *text) std::abort();
}

template <class T>
void Lines(const JsonLines<T>& lines, std::string_view input) {
  if (lines.consumed > input.size()) std::abort();
  for (const T& record : lines.records) {
    auto text = json::Write(record);
    if (text && !(json::Read<T>(*text).value() == record)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const json::Options hub = json::HubOptions();
  switch (data[0] % 34) {
    case 0: RoundTrip<TranscriptBatchAck>(input, hub); break;
    case 1: RoundTrip<CanonicalCapabilities>(input, hub); break;
    case 2: RoundTrip<CanonicalSendResult>(input, hub); break;
    case 3: RoundTrip<StatusReportRequest>(input, hub); break;
    case 4: RoundTrip<std::optional<DaemonCapabilitiesUpdateResponse>>(input, hub); break;
    case 5:
      RoundTrip<ObservedCommit>(input, json::ContextOptions());
      Lines(ReadObservedCommitLines(input), input);
      break;
    case 6:
      RoundTrip<TranscriptBatch>(input, json::ContextOptions());
      Lines(ReadTranscriptBatchLines(input), input);
      break;
    case 7: RoundTrip<TranscriptBatch>(input, hub); break;
    case 8: RoundTrip<LaunchAgentCommand>(input, hub); break;
    case 9: RoundTrip<StopAgentV2>(input, hub); break;
    case 10: RoundTrip<SendInputCommand>(input, hub); break;
    case 11: RoundTrip<SendRawInputCommand>(input, hub); break;
    case 12: RoundTrip<ResizeTerminalCommand>(input, hub); break;
    case 13: RoundTrip<CompactAgentCommand>(input, hub); break;
    case 14: RoundTrip<AckProcessedPrefix>(input, hub); break;
    case 15: RoundTrip<AckResolvedCandidates>(input, hub); break;
    case 16: RoundTrip<AgentRegisteredResponse>(input, hub); break;
    case 17: RoundTrip<EndAgentSessionResult>(input, hub); break;
    case 18: RoundTrip<ConfirmInputHandoverResponse>(input, hub); break;
    case 19: RoundTrip<ParkParticipantOutcome>(input, hub); break;
    case 20: {
      // A pid record file: any text either reads as a checked record or is
      // refused with the check it failed.
      auto record = ReadAgentPidRecord(input, "agents/x.json");
      if (!record && (record.error().code.empty() || record.error().subject != "agents/x.json")) std::abort();
      if (record && record->Validate("p")) std::abort();
      RoundTrip<AgentPidRecord>(input, json::ContextOptions());
      break;
    }
    case 21: RoundTrip<ReviewerCertificationRequirement>(input, hub); break;
    case 22: RoundTrip<CodexLaunchPosture>(input, hub); break;
    case 23: RoundTrip<ExplicitReviewerModelLaunch>(input, hub); break;
    case 24: RoundTrip<RunHeadlessPromptArgs>(input, hub); break;
    case 25: RoundTrip<CancelHeadlessPromptArgs>(input, hub); break;
    case 26: RoundTrip<FindRepoForRemoteRequest>(input, hub); break;
    case 27: RoundTrip<PermissionResolution>(input, hub); break;
    case 28: RoundTrip<AcpInteractionResolution>(input, hub); break;
    case 29: RoundTrip<AcpBatchAck>(input, hub); break;
    case 30: RoundTrip<AcpSourceClaimOutcome>(input, hub); break;
    case 31: RoundTrip<AcpBindOutcome>(input, hub); break;
    case 32: RoundTrip<AcpLaunchConfirmOutcome>(input, hub); break;
    case 33: RoundTrip<std::vector<AcpEventEnvelope>>(input, json::ContextOptions()); break;
  }
  return 0;
}
