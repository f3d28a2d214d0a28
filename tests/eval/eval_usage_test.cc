/*
 * Checks that usage figures are taken from a CLI run unchanged, with the cost kept optional.
 */
#include <gtest/gtest.h>

#include "core/harness/headless_cli_run.h"
#include "core/wire/eval_assessment_records.h"

namespace drav {
namespace {

TEST(EvalUsageTest, CopiesTheRunsTokensAndCostAsReported) {
  ClaudeCliResult run{.result = "{}",
                      .input_tokens = 11,
                      .output_tokens = 7,
                      .cache_read_tokens = 5,
                      .cache_write_tokens = 3,
                      .cost_usd = 0.25,
                      .num_turns = 2};
  // The four token counts differ from each other, so two swapped fields would show. The turn count
  // has no place in the usage record.
  EXPECT_EQ(EvalUsage::FromResult(run), (EvalUsage{.input_tokens = 11,
                                                   .output_tokens = 7,
                                                   .cache_read_tokens = 5,
                                                   .cache_write_tokens = 3,
                                                   .reported_cost_usd = 0.25}));
  // A run that reports no cost must stay without one, since zero would read as a free run.
  run.cost_usd.reset();
  const EvalUsage without_cost = EvalUsage::FromResult(run);
  EXPECT_FALSE(without_cost.reported_cost_usd.has_value());
  // The answer text has no influence on the usage.
  run.result = "other";
  EXPECT_EQ(EvalUsage::FromResult(run), without_cost);
}

}  // namespace
}  // namespace drav
