/*
 * Turns a headless prompt request into a run of the OpenCode one-shot runner. The program is
 * looked up afresh for each availability question and each run, and the request's fields are moved
 * into the runner's own request. The runner also gets the clock, the run root and the paths of the
 * registry's OpenCode harness, and its result is returned unchanged.
 */
#include "daemon/headless/opencode/opencode_headless_harness.h"

#include <utility>

#include "core/harness/opencode/opencode_harness.h"
#include "core/process/process_spawn.h"
#include "daemon/headless/headless_prompt_runner.h"

namespace drav {

OpenCodeHeadlessHarness::OpenCodeHeadlessHarness(const OpenCodeCliRunner& runner, const HarnessRegistry& registry,
                                                 std::string opencode_path, const BinaryProbe& binaries,
                                                 const HeadlessRunRoot& runs, const Clock& clock, Logger logger)
    : runner_(runner),
      registry_(registry),
      opencode_path_(std::move(opencode_path)),
      binaries_(binaries),
      runs_(runs),
      clock_(clock),
      logger_(std::move(logger)) {}

// The answer does not depend on the account directory, which is ignored.
std::optional<std::string> OpenCodeHeadlessHarness::Executable(const std::optional<std::string>&) const {
  return HeadlessExecutable(registry_, OpenCodeHarness::kHarnessId, opencode_path_, binaries_);
}

bool OpenCodeHeadlessHarness::IsAvailable(const std::optional<std::string>& account_directory) const {
  return Executable(account_directory).has_value();
}

boost::asio::awaitable<Result<ClaudeCliOutcome>> OpenCodeHeadlessHarness::RunAsync(RunHeadlessPromptArgs request,
                                                                                   std::chrono::milliseconds timeout,
                                                                                   CancelToken cancel) {
  // `timeout` serves only as the cap: the limit is computed again from the absolute deadline. With
  // `timeout` at 30 s and the deadline 20 s away, the run gets 20 s less the allowance, or zero if
  // that is negative. An absent schema, system prompt or program is passed as an empty string.
  OpenCodeRunRequest run{.prompt = std::move(request.prompt),
                         .timeout = HeadlessDeadlineMargin::RunnerTimeout(request.deadline, timeout, clock_),
                         .model = std::move(request.model),
                         .json_schema = request.json_schema.value_or(""),
                         .system_prompt = request.system_prompt.value_or(""),
                         .executable = Executable(std::nullopt).value_or(""),
                         .environment = InheritedEnvironment()};
  HeadlessLog log = HeadlessRunLog(logger_, kLogRunner);
  co_return co_await runner_.RunDetailedAsync(std::move(run), clock_, std::move(log), runs_,
                                              registry_.Of<OpenCodeHarness>().Paths(), std::move(cancel));
}

}  // namespace drav
