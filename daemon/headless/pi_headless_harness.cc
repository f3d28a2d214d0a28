/*
 * Runs headless prompts through the Pi command line runner, offering Pi whenever its program can
 * be found. Executable is the single lookup behind both IsAvailable and RunAsync, and nothing is
 * cached between calls. RunAsync turns the request into the runner's own form, shortens the time
 * to fit the request's deadline, and passes on the runner's result unchanged.
 */
#include "daemon/headless/pi_headless_harness.h"

#include <utility>

#include "core/harness/vendor_harnesses.h"
#include "daemon/headless/headless_prompt_runner.h"

namespace drav {

PiHeadlessHarness::PiHeadlessHarness(const PiCliRunner& runner, const HarnessRegistry& registry, std::string pi_path,
                                     const BinaryProbe& binaries, const HeadlessRunRoot& runs, const Clock& clock,
                                     Logger logger)
    : runner_(runner),
      registry_(registry),
      pi_path_(std::move(pi_path)),
      binaries_(binaries),
      runs_(runs),
      clock_(clock),
      logger_(std::move(logger)) {}

// The account directory plays no part in the lookup; the registry, the configured path and the
// binary probe decide it.
std::optional<std::string> PiHeadlessHarness::Executable(const std::optional<std::string>&) const {
  return HeadlessExecutable(registry_, PiHarness::kHarnessId, pi_path_, binaries_);
}

// Finding the program is the whole test here; it is not started.
bool PiHeadlessHarness::IsAvailable(const std::optional<std::string>& account_directory) const {
  return Executable(account_directory).has_value();
}

boost::asio::awaitable<Result<ClaudeCliOutcome>> PiHeadlessHarness::RunAsync(RunHeadlessPromptArgs request,
                                                                             std::chrono::milliseconds timeout,
                                                                             CancelToken cancel) {
  // The program is looked up again here, since it may have gone since IsAvailable was asked; not
  // found becomes an empty string for the runner. The prompt and model are moved out of the
  // request, which is not used afterwards.
  PiRunRequest run{.prompt = std::move(request.prompt),
                   .timeout = HeadlessDeadlineMargin::RunnerTimeout(request.deadline, timeout, clock_),
                   .model = std::move(request.model),
                   .json_schema = request.json_schema.value_or(""),
                   .system_prompt = request.system_prompt.value_or(""),
                   .executable = Executable(std::nullopt).value_or("")};
  HeadlessLog log = HeadlessRunLog(logger_, kLogRunner);
  co_return co_await runner_.RunDetailedAsync(std::move(run), clock_, std::move(log), runs_, std::move(cancel));
}

}  // namespace drav
