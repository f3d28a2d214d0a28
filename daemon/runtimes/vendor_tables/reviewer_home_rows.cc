// The private directories of each vendor's launches: one row a harness, in
// harness order, a vendor whose launches run in the person's home saying so
// with kNoReviewerHome, so that a vendor without its row does not compile.

#include <array>
#include <span>

#include "core/contracts/vendor_facts.h"
#include "daemon/runtimes/reviewer_homes.h"

namespace drav {
namespace {

// The values are positional, so their order must follow ReviewerHome::Member. The two long texts
// begin mid-sentence, one with a period and one with a space, so keep those leading characters
// when rewording them.
constexpr ReviewerHome::Member kAntigravityMember{
    "antigravity-reviewers",
    "drav-antigravity-reviewer-",
    "Antigravity reviewer home",
    "antigravity_reviewer_home_not_owner_only",
    ". The agent's conversation state, and so any review context, would be readable by other users on this host.",
    "antigravity_reviewer_home_not_empty",
    " still holds content from a previous launch that could not be removed. Refusing rather than handing a reviewer "
    "another review's conversation state.",
    {0, LogLevel::kWarning, "", "Antigravity reviewer home {Path} resolves outside {Root}; refusing to delete"},
    {0, LogLevel::kWarning, "", "Failed to delete Antigravity reviewer home {Path} {Error}"}};
// The only one of the four members that sets holds_config_directories; the others leave it at its
// default. Its texts are about configuration being planted or inherited, not about review content
// being readable.
constexpr ReviewerHome::Member kOpenCodeMember{
    "opencode-reviewers",
    "drav-opencode-reviewer-",
    "OpenCode reviewer config",
    "opencode_reviewer_config_dir_not_owner_only",
    ". Another local user could seed configuration — MCP servers included — into a directory whose EMPTINESS is the "
    "reviewer's containment.",
    "opencode_reviewer_config_dir_not_empty",
    " still holds content from a previous launch that could not be removed. Refusing rather than handing a reviewer "
    "the global MCP servers an empty directory exists to suppress.",
    {0, LogLevel::kWarning, "", "OpenCode reviewer config dir {Path} resolves outside {Root}; refusing to delete"},
    {0, LogLevel::kWarning, "", "Failed to delete OpenCode reviewer config dir {Path} {Error}"},
    /*holds_config_directories=*/true};
// Leftover content matters here for two reasons, an earlier review's context and inherited MCP
// servers, so the refusal text names both.
constexpr ReviewerHome::Member kKiroMember{
    "kiro-reviewers",
    "drav-kiro-reviewer-",
    "Kiro reviewer home",
    "kiro_reviewer_home_not_owner_only",
    ". The reviewer's transcript, and so the review context, would be readable by other users on this host.",
    "kiro_reviewer_home_not_empty",
    " still holds content from a previous launch that could not be removed. Refusing rather than handing a reviewer "
    "another review's context, or the global MCP servers an empty home exists to suppress.",
    {0, LogLevel::kWarning, "", "Kiro reviewer home {Path} resolves outside {Root}; refusing to delete"},
    {0, LogLevel::kWarning, "", "Failed to delete Kiro reviewer home {Path} {Error}"}};
constexpr ReviewerHome::Member kPiMember{
    "pi-reviewers",
    "drav-pi-reviewer-",
    "Pi reviewer launch",
    "pi_reviewer_launch_dir_not_owner_only",
    ". The reviewer's launch directory, and so the review context it carries, would be readable by other users on "
    "this host.",
    "pi_reviewer_launch_dir_not_empty",
    " still holds a previous launch's content that could not be removed. Refusing rather than handing a reviewer "
    "another review's transcript.",
    {0, LogLevel::kWarning, "", "Pi reviewer launch directory {Path} resolves outside {Root}; refusing to delete"},
    {0, LogLevel::kWarning, "", "Failed to delete Pi reviewer launch directory {Path} {Error}"}};

// The Antigravity home, the OpenCode reviewer's configuration, the Kiro
// reviewer's KIRO_HOME, the Pi reviewer's launch directory.
constexpr ReviewerHome kAntigravity(kAntigravityMember);
constexpr ReviewerHome kOpenCode(kOpenCodeMember);
constexpr ReviewerHome kKiro(kKiroMember);
constexpr ReviewerHome kPi(kPiMember);

// A typed null, so that a row without a private directory has to say so by name.
constexpr const ReviewerHome* kNoReviewerHome = nullptr;

// Lookups go by position and read only the home; the harness is stored so that the order of the
// rows can be checked at compile time.
struct ReviewerHomeRow {
  HarnessId harness;
  // Null for a vendor without a private directory; otherwise it points at one of the constants
  // above, which nobody has to free.
  const ReviewerHome* home;
};

// Indexed by the numeric value of HarnessId. Too many rows fail to compile by themselves, but too
// few would leave zeroed rows at the end, which is why the order is asserted below.
constexpr std::array<ReviewerHomeRow, kHarnessCount> kReviewerHomes{{
    {HarnessId::kClaude, kNoReviewerHome},
    {HarnessId::kCodex, kNoReviewerHome},
    {HarnessId::kCursor, kNoReviewerHome},
    {HarnessId::kCopilot, kNoReviewerHome},
    {HarnessId::kGemini, kNoReviewerHome},
    {HarnessId::kKiro, &kKiro},
    {HarnessId::kPi, &kPi},
    {HarnessId::kOpenCode, &kOpenCode},
    {HarnessId::kAntigravity, &kAntigravity},
    {HarnessId::kMistralVibe, kNoReviewerHome},
    {HarnessId::kGrok, kNoReviewerHome},
    {HarnessId::kMuse, kNoReviewerHome},
}};

// ReviewerHome::Of never compares the harness it finds, so two swapped rows would hand one vendor
// the other's directory.
static_assert(RowsInHarnessOrder(kReviewerHomes, &ReviewerHomeRow::harness),
              "one reviewer home row a harness, in harness order");

// Evaluated at compile time because the result sizes kAllHomes: four of the twelve rows count at
// present.
constexpr size_t CountHomes() {
  size_t count = 0;
  for (const ReviewerHomeRow& row : kReviewerHomes) count += row.home != kNoReviewerHome ? 1 : 0;
  return count;
}

// Built by a lambda that runs at compile time. It applies the same test as CountHomes, so the
// homes fill the array exactly and no null entry remains. They come out in table order: Kiro, Pi,
// OpenCode, Antigravity.
constexpr std::array<const ReviewerHome*, CountHomes()> kAllHomes = [] {
  std::array<const ReviewerHome*, CountHomes()> homes{};
  size_t at = 0;
  for (const ReviewerHomeRow& row : kReviewerHomes) {
    if (row.home != kNoReviewerHome) homes[at++] = row.home;
  }
  return homes;
}();

}  // namespace

// The harness must be one of the table's values, as the index is not range-checked. Callers have
// to expect null.
const ReviewerHome* ReviewerHome::Of(HarnessId harness) { return kReviewerHomes[static_cast<size_t>(harness)].home; }

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const ReviewerHome* const> ReviewerHome::All() { return kAllHomes; }

}  // namespace drav
