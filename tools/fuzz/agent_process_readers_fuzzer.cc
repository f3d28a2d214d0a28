// Arbitrary bytes as a process environment block and as the files that
// carry agent processes across daemon runs: none of the readers ever
// crashes, a value found in an environment is really the text after its
// "NAME=", and a pid record that reads is valid and reads back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/contracts/agent_pid_record.h"
#include "core/contracts/startup_candidate_records.h"
#include "core/json/json.h"
#include "core/process/process_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drav;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  for (std::string_view name : {kAgentIdMarker, kDaemonIdMarker, kDaemonEpochMarker, std::string_view("A")}) {
    if (auto value = ProcessIdentity::FindEnvValue(input, name)) {
      const std::string entry = std::string(name) + "=" + *value;
      if (input.find(entry) == std::string_view::npos) std::abort();
      if (value->find('\0') != std::string::npos) std::abort();
    }
  }

  if (auto record = ReadAgentPidRecord(input, "fuzz.json")) {
    if (record->Validate("fuzz.json")) std::abort();
    auto text = json::Write(*record);
    if (text) {
      auto again = ReadAgentPidRecord(*text, "fuzz.json");
      if (!again || !(*again == *record)) std::abort();
    }
  }
  (void)json::Read<MarkerCandidate>(input);
  (void)json::Read<ResolvedCandidatesLedgerFile>(input);
  (void)json::Read<std::vector<HandoffOutcomeEntry>>(input);
  return 0;
}
