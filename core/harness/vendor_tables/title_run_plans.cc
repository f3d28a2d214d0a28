// The title programs' plans: one row a title program, in the order of
// TitleRunVendor, so that a program without its plan does not compile.

#include <array>
#include <chrono>
#include <cstddef>

#include "core/contracts/vendor_facts.h"
#include "core/harness/title_generation.h"

namespace drav {

namespace {

using Program = TitleRunVendor;
using std::chrono::seconds;

constexpr TitleRunPlan kClaudePlan{.program = Program::kClaude,
                                   .deadline = seconds(15),
                                   .takes_system_prompt = true,
                                   .model = "haiku",
                                   .max_turns = 1};

constexpr std::array<TitleRunPlan, kTitleProgramCount> kPlans{{
    kClaudePlan,
    {.program = Program::kCodex, .deadline = TitleGeneration::kBudget, .reasoning_effort = "low"},
    // Pi's run leaves room in the budget for Claude Code's after it.
    {.program = Program::kPi,
     .deadline = TitleGeneration::kBudget - kClaudePlan.deadline - TitleGeneration::kHeadlessCleanup -
                 TitleGeneration::kReserve,
     .takes_system_prompt = true,
     .fallback = Program::kClaude,
     .looked_for = true,
     .not_found_note = "pi not found on PATH or in the desktop app, titling with claude",
     .no_title_note = "pi gave no title, titling with claude"},
}};

constexpr bool PlansInProgramOrder() {
  for (size_t i = 0; i < kPlans.size(); ++i) {
    if (static_cast<size_t>(kPlans[i].program) != i) return false;
  }
  return true;
}
static_assert(PlansInProgramOrder(), "one title plan a title program, in program order");

// Every fallback is a program with a plan, a looked-for plan has one, and a
// plan and its fallback's, with the cleanup and the reserve, fit the budget
// (a fallback's plan falls back no further).
constexpr bool FallbacksFitTheBudget() {
  for (const TitleRunPlan& plan : kPlans) {
    if (plan.looked_for && !plan.fallback) return false;
    if (!plan.fallback) continue;
    const auto next = static_cast<size_t>(*plan.fallback);
    if (next >= kPlans.size() || kPlans[next].fallback) return false;
    if (plan.deadline + kPlans[next].deadline + TitleGeneration::kHeadlessCleanup + TitleGeneration::kReserve >
        TitleGeneration::kBudget) {
      return false;
    }
  }
  return true;
}
static_assert(FallbacksFitTheBudget(), "a title plan's fallback has a plan of its own and fits the budget after it");

}  // namespace

const TitleRunPlan& TitleRunPlan::Of(TitleRunVendor program) { return kPlans.at(static_cast<size_t>(program)); }

}  // namespace drav
