#pragma once

// Claude Code's slash commands, learned by starting the program once in
// headless streaming mode, sending it the protocol's initialize control
// request on its standard input and reading the command list out of the
// control response. The probe never fails: a missing program, a failed
// start, a child past its time limit or output without a control response
// all give an empty list (each failure logged once).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/contracts/agent_lifecycle_records.h"
#include "core/logging/log.h"
#include "core/process/process_runner.h"

namespace drav {

class IClaudeCommandProbe {
 public:
  virtual ~IClaudeCommandProbe() = default;
  // The commands Claude Code offers in `working_directory`; empty when
  // nothing was learned. A child still running after `limit` or at the
  // cancellation is killed with its process tree.
  virtual boost::asio::awaitable<std::vector<HostedAgentCommand>> ProbeAsync(std::string working_directory,
                                                                            std::chrono::nanoseconds limit,
                                                                            CancelToken cancel) = 0;
};

class ClaudeCommandProbe final : public IClaudeCommandProbe {
 public:
  // One line, followed by a line feed, then the end of input.
  static constexpr std::string_view kRequest =
      R"({"type":"control_request","request_id":"drav-command-probe","request":{"subtype":"initialize"}})";

  static constexpr LogMessage kLogProbe{23123, LogLevel::kDebug, "LogClaudeCommandProbe",
                                        "claude command probe: {Message}"};

  // `program`: the configured Claude Code program (a path, or a name looked
  // up on PATH); empty: "claude". `runner` and `clock` outlive the probe.
  ClaudeCommandProbe(IProcessRunner& runner, std::string program, const Clock& clock, Logger logger);

  boost::asio::awaitable<std::vector<HostedAgentCommand>> ProbeAsync(std::string working_directory,
                                                                    std::chrono::nanoseconds limit,
                                                                    CancelToken cancel) override;

  const std::string& Program() const { return program_; }

  // The child's arguments: headless streaming mode with no MCP server.
  static std::vector<std::string> Arguments();
  // The request on standard input, the environment changes (DRAV_SKIP=1 so
  // our own hooks do not record this run; CLAUDECODE and
  // CLAUDE_CODE_ENTRYPOINT removed), the working directory and the limit.
  static RunOptions BuildRunOptions(std::string working_directory, std::chrono::nanoseconds limit);
  // The commands of the first control response among the output's lines;
  // empty when there is none.
  static std::vector<HostedAgentCommand> ParseCommands(std::string_view text);
  // The commands of one line when it is a control response holding a
  // command list (which may be empty); none otherwise.
  static std::optional<std::vector<HostedAgentCommand>> TryParseControlResponse(std::string_view line);

 private:
  IProcessRunner& runner_;
  std::string program_;
  const Clock& clock_;
  Logger logger_;
};

}  // namespace drav
