// The table that makes each vendor's terminal turn probe: one row a harness,
// in harness order, so that a vendor without its row does not compile.

#include "daemon/orchestrator/steering/terminal_turn_probe.h"

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "daemon/orchestrator/steering/codex/codex_turn_probe.h"

namespace drav {

namespace {

// Gives each probe class a function of one common signature, so a row can hold a plain function
// pointer and the table can be constexpr.
template <class Probe>
std::unique_ptr<ITerminalTurnProbe> MakeProbe(const TerminalTurnProbeParts& parts) {
  return std::make_unique<Probe>(parts);
}

// Returns a probe that does nothing instead of null, because For dereferences the slot without a
// check.
std::unique_ptr<ITerminalTurnProbe> MakeNoProbe(const TerminalTurnProbeParts& /*parts*/) {
  return std::make_unique<NoTerminalTurnProbe>();
}

struct TerminalTurnProbeRow {
  HarnessId harness;
  std::unique_ptr<ITerminalTurnProbe> (*make)(const TerminalTurnProbeParts&);
};

constexpr std::array<TerminalTurnProbeRow, kHarnessCount> kTerminalTurnProbeRows{{
    {HarnessId::kClaude, &MakeNoProbe},
    {HarnessId::kCodex, &MakeProbe<CodexTerminalTurnProbe>},
    {HarnessId::kCursor, &MakeNoProbe},
    {HarnessId::kCopilot, &MakeNoProbe},
    {HarnessId::kGemini, &MakeNoProbe},
    {HarnessId::kKiro, &MakeNoProbe},
    {HarnessId::kPi, &MakeNoProbe},
    {HarnessId::kOpenCode, &MakeNoProbe},
    {HarnessId::kAntigravity, &MakeNoProbe},
    {HarnessId::kMistralVibe, &MakeNoProbe},
    {HarnessId::kGrok, &MakeNoProbe},
    {HarnessId::kMuse, &MakeNoProbe},
}};
// Make uses the harness value as the index, so a misplaced row would give a vendor another one's
// probe. The check also matters for a forgotten row, which the array alone would accept and fill
// with a null function.
static_assert(RowsInHarnessOrder(kTerminalTurnProbeRows, &TerminalTurnProbeRow::harness),
              "one terminal turn probe row a harness, in harness order");

}  // namespace

std::unique_ptr<ITerminalTurnProbe> TerminalTurnProbes::Make(HarnessId harness, const TerminalTurnProbeParts& parts) {
  return kTerminalTurnProbeRows.at(static_cast<size_t>(harness)).make(parts);
}

// Fills each slot by harness id, not by loop position, so the order of the name rows does not
// matter; a harness missing there would leave its slot null.
TerminalTurnProbes::TerminalTurnProbes(const TerminalTurnProbeParts& parts) {
  for (const HarnessNameRow& row : kHarnessNameRows) probes_.at(static_cast<size_t>(row.id)) = Make(row.id, parts);
}

ITerminalTurnProbe& TerminalTurnProbes::For(std::string_view vendor) {
  const std::optional<HarnessId> harness = HarnessNames::FromIgnoringCase(vendor);
  if (!harness) return none_;
  return *probes_.at(static_cast<size_t>(*harness));
}

}  // namespace drav
