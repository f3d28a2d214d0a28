// The records the daemon reads from outside: the server's hub answers and
// requests, its evaluation catalog and context bodies, the evidence route's
// manifest, page and certification answers, the judge's answers and verdicts,
// and the commit-journal and transcript-spool lines. The first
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
#include "core/wire/eval_assessment_records.h"
#include "core/wire/eval_command_records.h"
#include "core/wire/eval_evidence_records.h"
#include "core/wire/eval_records.h"
#include "core/wire/reviewer_model_records.h"
#include "eval/eval_contracts.h"
#include "eval/eval_verdicts.h"

namespace {

using namespace drav;

// Turns one fuzzer input into a check of one record type or judge parser, with abort as the sign
// of a broken rule. The entry point's switch passes the remaining bytes to RoundTrip for plain
// records, to Lines for journal text that may hold several records, or to inline checks for
// readers with rules of their own. RoundTrip reads, writes, reads and writes again under one
// option set, so the type needs an equality operator. It compares the two written texts with each
// other and not with the input, which may spell the same record differently.
template <class T>
void RoundTrip(std::string_view input, const json::Options& options) {
  auto first = json::Read<T>(input, options);
  if (!first) {
    // A refusal always says where.
    if (first.error().subject.empty() || first.error().message.find("Path: ") == std::string::npos) std::abort();
    return;
  }
  auto text = json::Write(*first, options);
  // A value that reads may still refuse to be written, and that ends the check without a failure.
  // Only text that was produced has to survive the second read.
  if (!text) return;
  auto second = json::Read<T>(*text, options);
  if (!second || !(*second == *first)) std::abort();
  auto again = json::Write(*second, options);
  // Equal records must also give identical bytes, so this catches a difference in the output that
  // the record's equality does not see.
  if (!again || *again != *text) std::abort();
}

// Checks what a line reader returned for the input. Each record is written and read on its own
// with the default options, whatever options the line reader used, and a record that cannot be
// written is passed over.
template <class T>
void Lines(const JsonLines<T>& lines, std::string_view input) {
  // Consuming the whole input is allowed, but a larger count would send a caller that resumes from
  // it past the end of its buffer.
  if (lines.consumed > input.size()) std::abort();
  for (const T& record : lines.records) {
    auto text = json::Write(record);
    if (text && !(json::Read<T>(*text).value() == record)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is nothing to pick a case with, and size - 1 below would wrap round
  // to a huge length.
  if (size == 0) return 0;
  // A one-byte input gives an empty view, which is still passed to the picked reader, so empty
  // text is covered too.
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const json::Options hub = json::HubOptions();
  // The divisor must equal the number of cases, 0 to 51: byte 57 gives 57 % 52 = 5 and runs case
  // 5. A case added as 52 is never reached until the divisor grows, and a new divisor changes
  // which case saved inputs with larger first bytes run.
  switch (data[0] % 52) {
    case 0: RoundTrip<TranscriptBatchAck>(input, hub); break;
    case 1: RoundTrip<CanonicalCapabilities>(input, hub); break;
    case 2: RoundTrip<CanonicalSendResult>(input, hub); break;
    case 3: RoundTrip<StatusReportRequest>(input, hub); break;
    case 4: RoundTrip<std::optional<DaemonCapabilitiesUpdateResponse>>(input, hub); break;
    case 5:
      RoundTrip<ObservedCommit>(input, json::ContextOptions());
      // The same bytes are tried twice, first as one whole record and then as a series of lines.
      Lines(ReadObservedCommitLines(input), input);
      break;
    case 6:
      RoundTrip<TranscriptBatch>(input, json::ContextOptions());
      Lines(ReadTranscriptBatchLines(input), input);
      break;
    // The same type as case 6, here under the hub options, so both option sets are exercised.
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
      // This reader reports the path it was given as the subject, so a refusal is tied to its
      // file.
      if (!record && (record.error().code.empty() || record.error().subject != "agents/x.json")) std::abort();
      // A true result from Validate means a failed check, so a record the reader hands out must
      // not fail when it is validated again.
      if (record && record->Validate("p")) std::abort();
      // Reads the type without the reader's checks, so records that ReadAgentPidRecord refuses
      // still get a round trip.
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
    case 34: RoundTrip<PrepareEvalCommand>(input, hub); break;
    case 35: RoundTrip<RunQuestionCommand>(input, hub); break;
    case 36: RoundTrip<FinalizeEvalCommand>(input, hub); break;
    case 37: RoundTrip<CancelEvalCommand>(input, hub); break;
    case 38: RoundTrip<ReviewerModelResolveRequestV1>(input, hub); break;
    case 39: {
      // A catalog body either passes every check or is refused with a text.
      auto catalog = CheckEvalCatalog(200, input);
      if (!catalog && catalog.error().message.empty()) std::abort();
      if (catalog) {
        for (const auto& question : catalog->questions) {
          // Entries can be null by type, so the null test comes before the id is touched.
          if (!question || question->id.empty()) std::abort();
        }
      }
      RoundTrip<EvalCatalogDto>(input, json::ContextOptions());
      break;
    }
    case 40: {
      auto context = CheckEvalContext(200, input);
      // A refused context is accepted here without a look at its error, but one that passes must
      // have a trace.
      if (context && context->trace.empty()) std::abort();
      RoundTrip<EvalContextResult>(input, json::ContextOptions());
      break;
    }
    case 41: {
      // The judge's answers never fail and stay bounded.
      if (auto retrospective = ParseRetrospectiveV2(input)) {
        if (retrospective->strengths.size() > kMaxJudgeListEntries ||
            retrospective->issues.size() > kMaxJudgeListEntries ||
            retrospective->suggestions.size() > kMaxJudgeListEntries) {
          std::abort();
        }
        for (const auto& suggestion : retrospective->suggestions) {
          // Code that uses a parsed suggestion can rely on these two audiences, whatever word the
          // input held.
          if (suggestion.audience != "agent" && suggestion.audience != "human") std::abort();
        }
      }
      break;
    }
    case 42: {
      if (auto fact = ExtractRetainFact(input, "c", "r")) {
        if (fact->fact.empty()) std::abort();
        for (const auto* list : {&fact->applies_to_vendors, &fact->applies_to_session_kinds}) {
          // Each list is either absent or holds 1 to kMaxJudgeListEntries entries. A list that is
          // present but empty counts as a failure.
          if (*list && ((*list)->empty() || (*list)->size() > kMaxJudgeListEntries)) std::abort();
        }
        auto text = json::Write(*fact);
        // Unlike in RoundTrip, a refusal to write is a failure here: every extracted fact must be
        // writable.
        if (!text || !(json::Read<JudgeFactPayload>(*text).value() == *fact)) std::abort();
      }
      break;
    }
    case 43: RoundTrip<EvalRetrospectiveV2>(input, json::ContextOptions()); break;
    case 44: RoundTrip<FinalizeResult>(input, hub); break;
    case 45: RoundTrip<FinalizeEvalV2Command>(input, hub); break;
    case 46: RoundTrip<EvidenceScopeManifestDto>(input, json::ContextOptions()); break;
    case 47: RoundTrip<EvidenceTurnPageDto>(input, json::ContextOptions()); break;
    case 48: RoundTrip<EvidenceEventPageDto>(input, json::ContextOptions()); break;
    case 49: RoundTrip<EvidenceBodyChunkDto>(input, json::ContextOptions()); break;
    case 50: RoundTrip<EvidenceCitationsResponseDto>(input, json::ContextOptions()); break;
    case 51: {
      // A verdict is the question's, with a known outcome and a finding; an
      // assessed one has a score of 1 to 5 and its verdict. Checking it
      // against the whole contract never fails.
      EvalQuestionDto question;
      question.category = "c";
      question.id = "q";
      // The category and id are fixed to "c" and "q" so that the next check can tell whether the
      // verdict took them from the question or from the input.
      auto verdict = EvalVerdicts::ParseVerdict(input, question, [](std::string_view) {});
      if (!verdict) break;
      // Strategy and obligations must still be unset after parsing, even when the input has
      // members for them.
      if (verdict->category != "c" || verdict->question_id != "q" || !verdict->outcome ||
          !EvalOutcomes::kKnown.Contains(*verdict->outcome) || verdict->strategy || verdict->obligations) {
        std::abort();
      }
      // The score is tested for presence before it is read. Scores 1 and 5 pass the range and 0
      // and 6 abort; within it, the verdict must be the one VerdictForScore gives.
      if (*verdict->outcome == kAssessedOutcome && (!verdict->score || *verdict->score < 1 || *verdict->score > 5 ||
                                                    verdict->verdict != VerdictForScore(*verdict->score))) {
        std::abort();
      }
      // The reverse rule: with any other outcome, neither a score nor a verdict may remain.
      if (*verdict->outcome != kAssessedOutcome && (verdict->score || verdict->verdict)) std::abort();
      (void)EvalContract::Validate(*verdict);
      break;
    }
  }
  return 0;
}
