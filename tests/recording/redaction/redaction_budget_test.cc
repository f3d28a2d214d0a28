#include "recording/redaction/redaction_budget.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/counting_clock.h"

namespace drav {
namespace {

using testing_support::CountingClock;

// Checked at every token of a line, the budget reads the clock only at the
// first check and then at every kChecksPerRead-th.
TEST(RedactionBudgetTest, ReadsTheClockFarLessThanOncePerCheck) {
  CountingClock clock;
  const RedactionBudget budget(clock, std::chrono::seconds(1));
  const int before = clock.steady_reads();
  constexpr int kChecks = 1000;
  for (int i = 0; i < kChecks; ++i) budget.Check();
  const int reads = clock.steady_reads() - before;
  EXPECT_GE(reads, 1);
  EXPECT_LE(reads, (kChecks + RedactionBudget::kChecksPerRead - 1) / RedactionBudget::kChecksPerRead);
  EXPECT_LT(reads * 10, kChecks);
}

// A budget spent at any point between two reads is found within
// kChecksPerRead checks, and every check after that throws too.
TEST(RedactionBudgetTest, ASpentBudgetIsFoundWithinTheCountdownAndStaysFound) {
  for (int checks_before = 0; checks_before <= RedactionBudget::kChecksPerRead + 1; ++checks_before) {
    CountingClock clock;
    const RedactionBudget budget(clock, std::chrono::seconds(1));
    for (int i = 0; i < checks_before; ++i) budget.Check();
    clock.Advance(std::chrono::seconds(1));
    int passed = 0;
    while (passed <= RedactionBudget::kChecksPerRead) {
      try {
        budget.Check();
        ++passed;
      } catch (const RedactionBudgetExceededError&) {
        break;
      }
    }
    EXPECT_LT(passed, RedactionBudget::kChecksPerRead) << checks_before;
    // A spent budget that has never been checked throws at the first check.
    if (checks_before == 0) EXPECT_EQ(passed, 0);
    for (int i = 0; i < 3; ++i) EXPECT_THROW(budget.Check(), RedactionBudgetExceededError) << checks_before;
  }
}

}  // namespace
}  // namespace drav
