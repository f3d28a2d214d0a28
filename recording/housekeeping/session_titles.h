#pragma once

// A title for a recorded session, asked of a model through the vendors'
// headless runs: the session's first prompt and the first reply go in, a
// cleaned title (or none) comes out, within the title run's own budget.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/harness/claude/claude_cli_runner.h"
#include "core/harness/codex/codex_cli_runner.h"
#include "core/logging/log.h"
#include "recording/housekeeping/repo_instructions_upload.h"
#include "recording/recorder_transport.h"
#include "recording/recording_source.h"

namespace drav {

class ISessionTitleGenerator {
 public:
  virtual ~ISessionTitleGenerator() = default;
  // None when no usable title came: a missing program, a failed, refused
  // or late run, an empty answer, or the caller's cancellation. `vendor`
  // picks the run; each outcome the run reports goes to `log`.
  virtual boost::asio::awaitable<std::optional<GeneratedTitle>> GenerateAsync(
      std::string first_user_text, std::optional<std::string> first_assistant_text, std::string vendor,
      RecorderLog& log, CancelToken cancel) = 0;
};

class HeadlessSessionTitles final : public ISessionTitleGenerator {
 public:
  // Every reference outlives this object; `profile` is read at each run for
  // the provider keys. `claude_path`: the Claude Code program the user
  // configured; none finds it through the harness registry.
  HeadlessSessionTitles(const ClaudeCliRunner& claude, const CodexCliRunner& codex, const IEffectiveProfile& profile,
                        std::optional<std::string> claude_path, const Clock& clock, Logger logger);

  boost::asio::awaitable<std::optional<GeneratedTitle>> GenerateAsync(std::string first_user_text,
                                                                      std::optional<std::string> first_assistant_text,
                                                                      std::string vendor, RecorderLog& log,
                                                                      CancelToken cancel) override;

 private:
  const ClaudeCliRunner& claude_;
  const CodexCliRunner& codex_;
  const IEffectiveProfile& profile_;
  std::optional<std::string> claude_path_;
  const Clock& clock_;
  Logger logger_;
};

}  // namespace drav
