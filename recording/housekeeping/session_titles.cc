#include "recording/housekeeping/session_titles.h"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/async/spawn.h"
#include "core/harness/vendor_tables/headless_title_runs.h"
#include "core/harness/title_generation.h"

namespace drav {

HeadlessSessionTitles::HeadlessSessionTitles(const ClaudeCliRunner& claude, const CodexCliRunner& codex,
                                             const IEffectiveProfile& profile, std::optional<std::string> claude_path,
                                             const Clock& clock, Logger logger)
    : claude_(claude),
      codex_(codex),
      profile_(profile),
      claude_path_(std::move(claude_path)),
      clock_(clock),
      logger_(std::move(logger)) {}

boost::asio::awaitable<std::optional<GeneratedTitle>> HeadlessSessionTitles::GenerateAsync(
    std::string first_user_text, std::optional<std::string> first_assistant_text, std::string vendor,
    RecorderLog& log, CancelToken cancel) {
  const HeadlessTitleRuns runs(claude_, codex_, profile_.Effective(), claude_path_, logger_);
  std::optional<std::string> title;
  auto generate = [&]() -> boost::asio::awaitable<void> {
    // No Pi runner is built: a Pi session is titled by Claude Code.
    title = co_await TitleGeneration::GenerateAsync(
        std::move(first_user_text), std::move(first_assistant_text), vendor, runs.Runner(),
        [&log](std::string_view line) { log.Write(line); }, false, TitleGeneration::kBudget, clock_);
  };
  try {
    co_await RunCancellable(generate(), cancel);
  } catch (const boost::system::system_error& failure) {
    if (failure.code() != boost::asio::error::operation_aborted) throw;
    co_return std::nullopt;
  }
  if (!title || title->empty()) co_return std::nullopt;
  co_return GeneratedTitle{.result = std::move(*title)};
}

}  // namespace drav
