/*
 * Copies one judge run's token counts and reported cost into the usage record field by field;
 * nothing is summed, defaulted or checked on the way.
 */
#include "core/harness/headless_cli_run.h"
#include "core/wire/eval_assessment_records.h"

namespace drav {

EvalUsage EvalUsage::FromResult(const ClaudeCliResult& result) {
  return EvalUsage{.input_tokens = result.input_tokens,
                   .output_tokens = result.output_tokens,
                   .cache_read_tokens = result.cache_read_tokens,
                   .cache_write_tokens = result.cache_write_tokens,
                   .reported_cost_usd = result.cost_usd};
}

}  // namespace drav
