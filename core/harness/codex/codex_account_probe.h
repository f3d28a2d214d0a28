#pragma once

// Who is signed in to one Codex home, how much of its usage limits is left
// and whether Codex trusts our hooks there, asked of a short-lived
// `codex app-server` started with CODEX_HOME at the account's directory.
// Error answers, the deadline and a dying child become error texts in the
// result; only the caller's cancellation and what the child wrote that is
// not JSON reach the caller as errors. The child is always shut down before
// the probe returns.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/fs/headless_run_root.h"
#include "core/harness/codex/account_probe.h"
#include "core/harness/harness_registry.h"
#include "core/json/values.h"

namespace drav {

class CodexAccountProbe final : public IAccountProbe {
 public:
  static constexpr std::string_view kNotFound = "codex not found on PATH or in the desktop app";
  static constexpr std::string_view kNotStarted = "could not start codex app-server";
  static constexpr std::string_view kIdentityMismatch = "usage identity does not match the signed-in account";
  static constexpr std::string_view kNotSignedIn = "not signed in";
  static constexpr std::string_view kNoChatGptAccount = "no ChatGPT account";

  struct AccountRead {
    std::optional<std::string> sign_in;
    std::optional<std::string> chatgpt_account_id;
    // The "account" object when its "type" is "chatgpt".
    std::optional<json::JsonElement> chatgpt_account;
    bool operator==(const AccountRead&) const = default;
  };

  // `registry`, `runs` and `clock` outlive the probe; each probe's
  // app-server runs in a private directory of `runs`. `home` is the person's home
  // (its .codex is the default account); `own_cli` is our command-line
  // program, whose hook commands alone count as ours.
  // `command` is the configured Codex program (DRAV_CODEX_PATH), the one
  // the launches start.
  CodexAccountProbe(const HarnessRegistry& registry, const HeadlessRunRoot& runs, std::string home,
                    std::optional<std::string> own_cli, const Clock& clock,
                    std::chrono::nanoseconds deadline = kDefaultLimit,
                    std::optional<std::string> command = std::nullopt);

  std::chrono::nanoseconds Deadline() const { return deadline_; }
  std::chrono::nanoseconds Limit() const override { return deadline_; }
  boost::asio::awaitable<Result<ProbeResult>> ProbeAsync(VendorAccount account, CancelToken cancel) const override;

  static AccountRead ReadAccount(const json::JsonElement& result);
  // "codex app-server did not answer within <seconds, at most one decimal>s".
  static std::string DeadlineMessage(std::chrono::nanoseconds deadline);

 private:
  const HarnessRegistry& registry_;
  const HeadlessRunRoot& runs_;
  std::string home_;
  std::optional<std::string> own_cli_;
  const Clock& clock_;
  std::chrono::nanoseconds deadline_;
  std::optional<std::string> command_;
};

}  // namespace drav
