#pragma once

// Which account a Claude Code configuration directory is signed into, asked
// of Claude Code itself ("auth status --json") with CLAUDE_CONFIG_DIR at the
// account's directory. It reads no limits. Every failure of the probe is an
// identity error in the result; only the caller's cancellation is an error.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/fs/headless_run_root.h"
#include "core/harness/codex/account_probe.h"
#include "core/harness/harness_registry.h"
#include "core/process/process_runner.h"

namespace drav {

class ClaudeIdentityProbe final : public IAccountProbe {
 public:
  static constexpr std::string_view kNotFound = "claude not found on PATH or in the desktop app";
  static constexpr std::string_view kNotStarted = "could not start claude";

  // `runner`, `registry`, `runs` and `clock` outlive the probe; each probe
  // runs in a private directory of `runs`; `home` is the person's home (its
  // .claude is the default account).
  // `command` is the configured Claude Code program (DRAV_CLAUDE_PATH), the
  // one the launches start.
  ClaudeIdentityProbe(IProcessRunner& runner, const HarnessRegistry& registry, const HeadlessRunRoot& runs,
                      std::string home, const Clock& clock, std::chrono::nanoseconds timeout = kDefaultLimit,
                      std::optional<std::string> command = std::nullopt);

  std::chrono::nanoseconds Timeout() const { return timeout_; }
  std::chrono::nanoseconds Limit() const override { return timeout_; }
  boost::asio::awaitable<Result<ProbeResult>> ProbeAsync(VendorAccount account, CancelToken cancel) const override;

  static std::vector<std::string> Arguments() { return {"auth", "status", "--json"}; }
  // The answer when it is an object with a boolean "loggedIn".
  static std::optional<ProbeResult> Parse(std::string_view text);
  static ProbeResult Failed(std::string message);
  // The probes' one preview of a child's text: trimmed, then cut to 200
  // characters.
  static std::string Preview(std::string_view text);

 private:
  IProcessRunner& runner_;
  const HarnessRegistry& registry_;
  const HeadlessRunRoot& runs_;
  std::string home_;
  const Clock& clock_;
  std::chrono::nanoseconds timeout_;
  std::optional<std::string> command_;
};

}  // namespace drav
