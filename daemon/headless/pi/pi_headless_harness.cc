/*
 * Runs headless prompts through the Pi command line runner and decides whether Pi is offered for
 * them. The program is resolved afresh on each question, so an install or removal shows without a
 * restart. CheckRunsAsync asks that program for its help and leaves a verdict in checked_, which
 * IsAvailable then reads. RunAsync does not consult the verdict; it resolves the program once more
 * and hands the run to the runner.
 */
#include "daemon/headless/pi/pi_headless_harness.h"

#include <utility>

#include "core/harness/vendor_tables/vendor_harnesses.h"
#include "core/process/process_runner.h"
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

// The account directory is ignored: the same program serves whichever account is asked about.
std::optional<std::string> PiHeadlessHarness::Executable(const std::optional<std::string>&) const {
  return HeadlessExecutable(registry_, PiHarness::kHarnessId, pi_path_, binaries_);
}

bool PiHeadlessHarness::IsAvailable(const std::optional<std::string>& account_directory) const {
  const std::optional<std::string> program = Executable(account_directory);
  if (!program) return false;
  // The verdict counts only for the path it was taken from. If the lookup now gives another path,
  // Pi is offered again until CheckRunsAsync has asked that program.
  return !checked_ || checked_->program != *program || checked_->runs;
}

// The result says whether availability changed, not whether Pi is able. An unchecked program
// counts as available, so a first help that lacks an option moves it from true to false and
// returns true; a first help that lists them all returns false.
boost::asio::awaitable<bool> PiHeadlessHarness::CheckRunsAsync(CancelToken cancel) {
  const std::optional<std::string> program = Executable(std::nullopt);
  if (!program) co_return false;
  // Must be taken before checked_ is overwritten, or the comparison at the end would set the new
  // verdict against itself.
  const bool before = IsAvailable(std::nullopt);
  RunOptions options;
  options.timeout = kHelpLimit;
  options.cancel_mode = CancelMode::kKillTree;
  ProcessRunResult help = co_await ProcessRunner().RunAsync(*program, {"--help"}, clock_, std::move(options), cancel);
  // A cancelled help may be cut short, and judging it would report options as missing; the earlier
  // verdict is kept.
  if (cancel.IsCancelled()) co_return false;
  // A help that cannot be read tells nothing: Pi stays offered.
  if (!help || help->timed_out) co_return false;
  // Both streams are searched, so it does not matter which one the program prints its help to.
  const std::vector<std::string> missing =
      PiCliRunner::OptionsMissingFrom(help->stdout_text + "\n" + help->stderr_text);
  checked_ = RunCheck{.program = *program, .runs = missing.empty()};
  if (!missing.empty()) {
    std::string listed;
    for (const std::string& option : missing) listed += (listed.empty() ? "" : " ") + option;
    logger_.Log(kLogRunRefused, *program, listed);
  }
  co_return IsAvailable(std::nullopt) != before;
}

boost::asio::awaitable<Result<ClaudeCliOutcome>> PiHeadlessHarness::RunAsync(RunHeadlessPromptArgs request,
                                                                             std::chrono::milliseconds timeout,
                                                                             CancelToken cancel) {
  // Absent optional fields become empty strings, and so does the executable when no program is
  // found: the run still goes to the runner, which gets to report the outcome.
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
