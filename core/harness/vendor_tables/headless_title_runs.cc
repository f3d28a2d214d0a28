#include "core/harness/vendor_tables/headless_title_runs.h"

#include <utility>

namespace drav {

HeadlessTitleRuns::HeadlessTitleRuns(const ClaudeCliRunner& claude, const CodexCliRunner& codex,
                                     std::optional<Profile> profile, std::optional<std::string> claude_path,
                                     Logger logger)
    : claude_(claude),
      codex_(codex),
      profile_(std::move(profile)),
      claude_path_(std::move(claude_path)),
      logger_(std::move(logger)) {}

boost::asio::awaitable<std::optional<std::string>> HeadlessTitleRuns::RunAsync(TitleRunRequest request) const {
  HeadlessLog log = [this](std::string_view line) { logger_.Log(kLogTitleRun, line); };
  const Profile* profile = profile_ ? &*profile_ : nullptr;
  Result<std::optional<ClaudeCliResult>> result = std::optional<ClaudeCliResult>();
  switch (request.vendor) {
    case TitleRunRequest::Vendor::kClaude: {
      ClaudeCliRequest run;
      run.prompt = std::move(request.prompt);
      run.timeout = request.deadline;
      run.profile = profile;
      run.model = request.model.value_or("haiku");
      run.max_turns = request.max_turns.value_or(1);
      run.system_prompt = std::move(request.system_prompt);
      Result<ClaudeCliOutcome> outcome =
          co_await claude_.RunDetailedAsync(std::move(run), claude_path_, std::move(log), CancelToken());
      if (!outcome) co_return std::nullopt;
      result = std::move(outcome->result);
      break;
    }
    case TitleRunRequest::Vendor::kCodex: {
      CodexCliRequest run;
      run.prompt = std::move(request.prompt);
      run.timeout = request.deadline;
      run.profile = profile;
      run.model = std::move(request.model);
      run.reasoning_effort = std::move(request.reasoning_effort);
      result = co_await codex_.RunAsync(std::move(run), std::move(log), CancelToken());
      break;
    }
    case TitleRunRequest::Vendor::kPi:
      co_return std::nullopt;
  }
  if (!result || !*result) co_return std::nullopt;
  co_return std::move((*result)->result);
}

TitleRunner HeadlessTitleRuns::Runner() const {
  return [this](TitleRunRequest request) { return RunAsync(std::move(request)); };
}

}  // namespace drav
