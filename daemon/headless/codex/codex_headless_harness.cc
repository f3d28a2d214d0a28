/*
 * Turns a headless prompt request into a run of the Codex command-line runner. Availability and
 * the run itself resolve the configured program through the same lookup, made again at each call.
 * The run then fills a runner request, adds a debug log callback and returns the runner's result
 * unchanged.
 */
#include "daemon/headless/codex/codex_headless_harness.h"

#include <utility>

#include "core/base/unicode_space.h"
#include "core/harness/codex/codex_harness.h"

namespace drav {

CodexHeadlessHarness::CodexHeadlessHarness(const CodexCliRunner& runner, const HarnessRegistry& registry,
                                           std::string codex_path, const BinaryProbe& binaries,
                                           const ProfileContext& profiles, Logger logger)
    : runner_(runner),
      registry_(registry),
      codex_path_(std::move(codex_path)),
      binaries_(binaries),
      profiles_(profiles),
      logger_(std::move(logger)) {}

// The account directory plays no part: any value gives the same answer.
std::optional<std::string> CodexHeadlessHarness::Executable(const std::optional<std::string>&) const {
  return HeadlessExecutable(registry_, CodexHarness::kHarnessId, codex_path_, binaries_);
}

bool CodexHeadlessHarness::IsAvailable(const std::optional<std::string>& account_directory) const {
  return Executable(account_directory).has_value();
}

// `profile` is borrowed, not copied, so it must stay alive for as long as the returned request is
// used; null means no profile.
CodexCliRequest CodexHeadlessHarness::RequestFor(const RunHeadlessPromptArgs& request,
                                                 std::chrono::milliseconds timeout, const Profile* profile) {
  CodexCliRequest run;
  run.prompt = request.prompt;
  run.timeout = timeout;
  run.profile = profile;
  run.model = request.model;
  // A blank effort counts as none: both an absent value and "  " give kDefaultEffort, while "high"
  // is passed on as it is.
  run.reasoning_effort = request.reasoning_effort && !IsBlankText(*request.reasoning_effort)
                             ? request.reasoning_effort
                             : std::optional<std::string>(CodexCliRunner::kDefaultEffort);
  run.output_schema = request.json_schema;
  run.system_prompt = request.system_prompt;
  return run;
}

boost::asio::awaitable<Result<ClaudeCliOutcome>> CodexHeadlessHarness::RunAsync(RunHeadlessPromptArgs request,
                                                                               std::chrono::milliseconds timeout,
                                                                               CancelToken cancel) {
  // This local lives in the coroutine's frame until the awaited run ends, which keeps the pointer
  // placed in `run` valid.
  const std::optional<Profile> profile = profiles_.Effective();
  CodexCliRequest run = RequestFor(request, timeout, profile ? &*profile : nullptr);
  HeadlessLog log = HeadlessRunLog(logger_, kLogRunner);
  co_return co_await runner_.RunDetailedAsync(std::move(run), Executable(std::nullopt).value_or(""), std::move(log),
                                              std::move(cancel));
}

}  // namespace drav
