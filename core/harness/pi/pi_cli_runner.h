#pragma once

// One non-interactive run of the Pi coding agent (`pi -p --mode json`) on one
// prompt: in a fresh private run directory, with Pi's extensions, skills,
// tools, themes, context files and sessions off, offline, with the system
// prompt in a file; Pi's JSON events become one outcome.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/fs/headless_run_root.h"
#include "core/harness/headless_cli_run.h"
#include "core/harness/headless_process.h"
#include "core/harness/pi/pi_json_events.h"

namespace drav {

struct PiRunRequest {
  std::string prompt;
  std::chrono::milliseconds timeout{0};
  // Each empty or blank: none.
  std::string model;
  std::string json_schema;
  std::string system_prompt;
  // The resolved path of the program "pi".
  std::string executable;
};

class PiCliRunner {
 public:
  static constexpr std::string_view kSystemPromptFile = "system-prompt.md";
  static constexpr std::string_view kDefaultSystemPrompt = "Answer the request directly.";
  // The standard-error tail of an error text keeps this many characters.
  static constexpr size_t kErrorTailChars = 800;

  // `process` outlives the runner.
  explicit PiCliRunner(const HeadlessProcess& process) : process_(process) {}

  // The run's outcome; every failure of the run (a refused run directory
  // included) is an outcome. The only error is the caller's cancellation.
  boost::asio::awaitable<Result<ClaudeCliOutcome>> RunDetailedAsync(PiRunRequest request, const Clock& clock,
                                                                   HeadlessLog log, const HeadlessRunRoot& runs,
                                                                   CancelToken cancel) const;

  // Pi's arguments: the 15 fixed ones, then "--model" and the model when
  // one is given.
  static std::vector<std::string> Arguments(const std::string& system_prompt_path, const std::string& model);
  // The options of a run (with a model) that a Pi whose `--help` printed
  // `help` does not list, in the run's order; none: the run can start.
  static std::vector<std::string> OptionsMissingFrom(std::string_view help);
  // The outcome of a run that ended by itself.
  static ClaudeCliOutcome Outcome(const PiJsonEvents& events, const HeadlessProcessExit& exit,
                                  const std::string& model, const std::optional<std::string>& schema,
                                  const HeadlessLog& log);

 private:
  const HeadlessProcess& process_;
};

}  // namespace drav
