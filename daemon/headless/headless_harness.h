#pragma once

// A vendor that can answer the server's one-shot headless prompts: whether
// its program is here, and one run of a prompt through it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/headless_prompt_records.h"
#include "core/config/binary_probe.h"
#include "core/harness/harness_registry.h"
#include "core/harness/headless_cli_run.h"
#include "core/logging/log.h"

namespace drav {

class IHeadlessHarness {
 public:
  virtual ~IHeadlessHarness() = default;
  // The vendor id ("claude", ...).
  virtual std::string_view Harness() const = 0;
  // The program a run would start; none when it is not found.
  virtual std::optional<std::string> Executable(const std::optional<std::string>& account_directory) const = 0;
  virtual bool IsAvailable(const std::optional<std::string>& account_directory) const = 0;
  // `timeout` is what remains until the request's deadline. The only error
  // is the caller's cancellation.
  virtual boost::asio::awaitable<Result<ClaudeCliOutcome>> RunAsync(RunHeadlessPromptArgs request,
                                                                    std::chrono::milliseconds timeout,
                                                                    CancelToken cancel) = 0;
  // Asks the program whether it can start the vendor's run at all, and
  // keeps the answer for IsAvailable; true when that changed what
  // IsAvailable says. A vendor whose runs need no such question answers
  // false at once.
  virtual boost::asio::awaitable<bool> CheckRunsAsync(CancelToken cancel) = 0;
};

// The program a vendor's headless run starts: the registry's launch command
// of the configured program, resolved by the program probe; none when it
// is not found.
std::optional<std::string> HeadlessExecutable(const HarnessRegistry& registry, HarnessId id,
                                              const std::string& configured, const BinaryProbe& binaries);
// The runner's log: each message through `message` at debug level, nothing
// when debug logging is off.
HeadlessLog HeadlessRunLog(const Logger& logger, const LogMessage& message);

}  // namespace drav
