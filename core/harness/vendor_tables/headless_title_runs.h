#pragma once

// The title runs of TitleGeneration, through the headless runners of Claude
// Code and Codex. Pi has no runner here: its runs answer no title.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config/profile.h"
#include "core/harness/claude/claude_cli_runner.h"
#include "core/harness/codex/codex_cli_runner.h"
#include "core/harness/title_generation.h"
#include "core/logging/log.h"

namespace drav {

class HeadlessTitleRuns {
 public:
  static constexpr LogMessage kLogTitleRun{23103, LogLevel::kDebug, "LogTitleRun", "title run: {Message}"};

  // The runners outlive this object; `profile` decides the provider keys.
  // `claude_path`: the Claude Code program the user configured; none finds
  // it through the harness registry.
  HeadlessTitleRuns(const ClaudeCliRunner& claude, const CodexCliRunner& codex, std::optional<Profile> profile,
                    std::optional<std::string> claude_path, Logger logger);

  // Claude Code: the prompt as an argument, no schema, no MCP servers, no
  // budget. Codex: the request's effort, no schema. None for a failed run.
  boost::asio::awaitable<std::optional<std::string>> RunAsync(TitleRunRequest request) const;
  // RunAsync as TitleGeneration takes it; valid while this object lives.
  TitleRunner Runner() const;

 private:
  const ClaudeCliRunner& claude_;
  const CodexCliRunner& codex_;
  std::optional<Profile> profile_;
  std::optional<std::string> claude_path_;
  Logger logger_;
};

}  // namespace drav
