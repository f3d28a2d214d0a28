#pragma once

// Starts the tool's command-line program for work that runs on by itself
// ("generate-title", "generate-whats-done"): an argument vector, no shell,
// standard input from /dev/null, its output read and dropped, the server's
// address and the configuration root in its environment. The caller never
// waits; the runner reaps the child when it exits.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/logging/log.h"
#include "core/process/process_runner.h"
#include "daemon/recording/spool_drain_seams.h"

namespace drav {

class CliHandOff final : public IWhatsDoneGenerator {
 public:
  static constexpr LogMessage kLogCliStartFailed{1487050166, LogLevel::kWarning, "LogCliStartFailed",
                                                 "Starting the CLI's {Command} for {SessionId} failed"};

  // `program`: the CLI beside the daemon, or the tool's name looked up on
  // the programs' search path (the login shell's once captured); none:
  // nothing can start (each hand-off logs its failure). `runner` outlives
  // this.
  CliHandOff(boost::asio::any_io_executor executor, IProcessRunner& runner, std::optional<std::string> program,
             std::string server_url, std::string config_root, Logger logger);

  // Runs the CLI with `arguments` (the first is the command) for the session.
  void StartCli(const std::string& session_id, std::vector<std::string> arguments);
  void HandOffTitle(const std::string& session_id, const std::string& first, const std::string& second);
  // "generate-whats-done" for the session.
  void Start(std::string session_id, std::string vendor) override;

 private:
  boost::asio::any_io_executor executor_;
  IProcessRunner& runner_;
  std::optional<std::string> program_;
  std::string server_url_;
  std::string config_root_;
  Logger logger_;
};

}  // namespace drav
