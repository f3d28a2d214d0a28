#include "daemon/headless/claude/claude_headless_harness.h"

#include <utility>

#include "core/base/ascii_text.h"
#include "core/harness/claude/claude_harness.h"

namespace drav {

ClaudeHeadlessHarness::ClaudeHeadlessHarness(const ClaudeCliRunner& runner, const HarnessRegistry& registry,
                                             std::string claude_path, const BinaryProbe& binaries,
                                             const ProfileContext& profiles, Logger logger)
    : runner_(runner),
      registry_(registry),
      claude_path_(std::move(claude_path)),
      binaries_(binaries),
      profiles_(profiles),
      logger_(std::move(logger)) {}

std::optional<std::string> ClaudeHeadlessHarness::Executable(const std::optional<std::string>&) const {
  return HeadlessExecutable(registry_, ClaudeHarness::kHarnessId, claude_path_, binaries_);
}

bool ClaudeHeadlessHarness::IsAvailable(const std::optional<std::string>& account_directory) const {
  return Executable(account_directory).has_value();
}

ClaudeCliRequest ClaudeHeadlessHarness::RequestFor(const RunHeadlessPromptArgs& request,
                                                   std::chrono::milliseconds timeout, const Profile* profile) {
  ClaudeCliRequest run;
  run.prompt = request.prompt;
  run.timeout = timeout;
  run.profile = profile;
  run.model = request.model;
  run.max_turns = request.max_turns;
  if (request.json_schema && !TrimAscii(*request.json_schema).empty()) run.json_schema = request.json_schema;
  run.max_budget_usd = request.max_budget_usd;
  run.system_prompt = request.system_prompt;
  return run;
}

boost::asio::awaitable<Result<ClaudeCliOutcome>> ClaudeHeadlessHarness::RunAsync(RunHeadlessPromptArgs request,
                                                                                std::chrono::milliseconds timeout,
                                                                                CancelToken cancel) {
  const std::optional<Profile> profile = profiles_.Effective();
  ClaudeCliRequest run = RequestFor(request, timeout, profile ? &*profile : nullptr);
  HeadlessLog log = HeadlessRunLog(logger_, kLogRunner);
  co_return co_await runner_.RunDetailedAsync(std::move(run), Executable(std::nullopt).value_or(""), std::move(log),
                                              std::move(cancel));
}

}  // namespace drav
