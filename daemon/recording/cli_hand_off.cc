#include "daemon/recording/cli_hand_off.h"

#include <utility>

#include "core/async/spawn.h"

namespace drav {

namespace asio = boost::asio;

CliHandOff::CliHandOff(asio::any_io_executor executor, IProcessRunner& runner, std::optional<std::string> program,
                       std::string server_url, std::string config_root, Logger logger)
    : executor_(std::move(executor)),
      runner_(runner),
      program_(std::move(program)),
      server_url_(std::move(server_url)),
      config_root_(std::move(config_root)),
      logger_(std::move(logger)) {}

void CliHandOff::StartCli(const std::string& session_id, std::vector<std::string> arguments) {
  const std::string command = arguments.empty() ? std::string() : arguments.front();
  if (!program_ || program_->empty()) {
    logger_.Log(kLogCliStartFailed, command, session_id);
    return;
  }
  RunOptions options;
  options.env_overlay = {{"DRAV_URL", server_url_}, {"DRAV_CONFIG_DIR", config_root_}};
  // Nothing of its output is kept.
  options.max_captured_bytes = 0;
  Spawn(executor_, "cli " + command,
        [](IProcessRunner& runner, Logger logger, std::string program, std::vector<std::string> args, RunOptions run,
           std::string command, std::string session) -> asio::awaitable<void> {
          ProcessRunResult result =
              co_await runner.RunAsync(std::move(program), std::move(args), SystemClock(), std::move(run));
          // Only a child that never started is a failure of the hand-off.
          if (!result && !result.error().IsCancelled()) logger.Log(kLogCliStartFailed, command, session);
        }(runner_, logger_, *program_, std::move(arguments), std::move(options), command, session_id));
}

void CliHandOff::HandOffTitle(const std::string& session_id, const std::string& first, const std::string& second) {
  StartCli(session_id, {"generate-title", session_id, first, second});
}

void CliHandOff::Start(std::string session_id, std::string) {
  StartCli(session_id, {"generate-whats-done", session_id});
}

}  // namespace drav
