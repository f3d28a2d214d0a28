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
#include "core/harness/headless_cli_run.h"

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
};

}  // namespace drav
