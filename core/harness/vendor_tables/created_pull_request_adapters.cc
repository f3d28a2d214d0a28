#include "core/harness/vendor_tables/created_pull_request_adapters.h"

#include <array>
#include <optional>

#include "core/contracts/vendor_facts.h"
#include "core/harness/claude/claude_created_pull_request_adapter.h"
#include "core/harness/codex/codex_created_pull_request_adapter.h"
#include "core/harness/vendor_tables/vendor_created_pull_request_adapters.h"

namespace drav {

namespace {

using AdapterOf = const ICreatedPullRequestAdapter* (*)();

// One shared adapter of that type, made on first use.
template <class Adapter>
const ICreatedPullRequestAdapter* OneAdapter() {
  static const Adapter kAdapter;
  return &kAdapter;
}

// A vendor whose transcripts are not read for created pull requests.
const ICreatedPullRequestAdapter* NoAdapter() { return nullptr; }

struct AdapterRow {
  HarnessId harness;
  AdapterOf adapter;
};

constexpr std::array<AdapterRow, kHarnessCount> kAdapters{{
    {HarnessId::kClaude, &OneAdapter<ClaudeCreatedPullRequestAdapter>},
    {HarnessId::kCodex, &OneAdapter<CodexCreatedPullRequestAdapter>},
    {HarnessId::kCursor, &NoAdapter},
    {HarnessId::kCopilot, &OneAdapter<CopilotCreatedPullRequestAdapter>},
    {HarnessId::kGemini, &OneAdapter<GeminiCreatedPullRequestAdapter>},
    {HarnessId::kKiro, &OneAdapter<KiroCreatedPullRequestAdapter>},
    {HarnessId::kPi, &OneAdapter<PiCreatedPullRequestAdapter>},
    {HarnessId::kOpenCode, &OneAdapter<OpenCodeCreatedPullRequestAdapter>},
    {HarnessId::kAntigravity, &NoAdapter},
    {HarnessId::kMistralVibe, &OneAdapter<MistralVibeCreatedPullRequestAdapter>},
    {HarnessId::kGrok, &OneAdapter<GrokCreatedPullRequestAdapter>},
    {HarnessId::kMuse, &OneAdapter<MuseCreatedPullRequestAdapter>},
}};
static_assert(RowsInHarnessOrder(kAdapters, &AdapterRow::harness),
              "one created pull request adapter row a harness, in harness order");

}  // namespace

const ICreatedPullRequestAdapter* CreatedPullRequestAdapters::For(std::string_view vendor) {
  const std::optional<HarnessId> harness = HarnessNames::From(vendor);
  if (!harness) return nullptr;
  return kAdapters[static_cast<size_t>(*harness)].adapter();
}

}  // namespace drav
