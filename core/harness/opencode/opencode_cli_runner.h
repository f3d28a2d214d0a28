#pragma once

// One non-interactive run of OpenCode (`opencode run --format json`) on one
// prompt: in a fresh private run directory with its own home and its own
// configuration, data and state directories; of the user's configuration
// only the model and providers are handed over, with every tool off, every
// permission denied and the user's sign-in, all through the environment.
// A spend-limit line in OpenCode's log stops the run at once.

#include <chrono>
#include <map>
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
#include "core/harness/opencode/opencode_headless_config.h"
#include "core/harness/opencode/opencode_json_events.h"
#include "core/harness/opencode/opencode_paths.h"

namespace drav {

struct OpenCodeRunRequest {
  std::string prompt;
  std::chrono::milliseconds timeout{0};
  // Each empty or blank: none.
  std::string model;
  std::string json_schema;
  std::string system_prompt;
  // The resolved path of the program "opencode".
  std::string executable;
  // The environment the child would otherwise inherit.
  std::map<std::string, std::string> environment;
};

// The private directories of one run.
struct OpenCodeRunDirectories {
  std::string home;
  std::string config_home;
  std::string config_dir;
  std::string data_home;
  std::string state_home;

  bool operator==(const OpenCodeRunDirectories&) const = default;
};

class OpenCodeCliRunner {
 public:
  // The standard-error tail of an error text keeps this many characters.
  static constexpr size_t kErrorTailChars = 800;

  // `process` outlives the runner; `managed_config_dir` is OpenCode's
  // system configuration directory.
  OpenCodeCliRunner(const HeadlessProcess& process, std::string managed_config_dir)
      : process_(process), managed_config_dir_(std::move(managed_config_dir)) {}

  // The run's outcome; every failure of the run (a refused configuration or
  // run directory included) is an outcome. The only error is the caller's
  // cancellation.
  boost::asio::awaitable<Result<ClaudeCliOutcome>> RunDetailedAsync(OpenCodeRunRequest request, const Clock& clock,
                                                                   HeadlessLog log, const HeadlessRunRoot& runs,
                                                                   const OpenCodePaths& paths,
                                                                   CancelToken cancel) const;

  static std::vector<std::string> Arguments(const std::string& model);
  // The child's whole environment, "NAME=value" entries.
  static std::vector<std::string> BuildEnvironment(const std::map<std::string, std::string>& environment,
                                                   const OpenCodePaths& paths, const OpenCodeRunDirectories& dirs,
                                                   const OpenCodeHeadlessConfig& config);
  static std::string BuildPrompt(const std::string& prompt, const std::string& system_prompt,
                                 const std::optional<std::string>& schema);
  // The outcome of a run that ended by itself.
  static ClaudeCliOutcome Outcome(const OpenCodeJsonEvents& events, const HeadlessProcessExit& exit,
                                  const std::string& model, const std::optional<std::string>& schema,
                                  const HeadlessLog& log);

 private:
  const HeadlessProcess& process_;
  std::string managed_config_dir_;
};

}  // namespace drav
