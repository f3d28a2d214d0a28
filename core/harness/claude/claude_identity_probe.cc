/*
 * Runs Claude Code's own status command for one account and turns what it prints into a
 * ProbeResult. ProbeAsync finds the program, creates a private working directory, points the
 * environment at the account's directory, awaits the runner and gives standard output to Parse. A
 * step that falls short ends in Failed with a message for the person, while cancellation leaves as
 * an error, so callers can tell the two apart.
 */
#include "core/harness/claude/claude_identity_probe.h"

#include <utility>

#include "core/harness/claude/claude_harness.h"
#include "core/harness/codex/codex_app_server_rpc.h"
#include "core/harness/probe_program.h"
#include "core/harness/vendor_process.h"
#include "core/json/element_access.h"

namespace drav {

namespace asio = boost::asio;

ClaudeIdentityProbe::ClaudeIdentityProbe(IProcessRunner& runner, const HarnessRegistry& registry,
                                         const HeadlessRunRoot& runs, std::string home, const Clock& clock,
                                         std::chrono::nanoseconds timeout, std::optional<std::string> command)
    : runner_(runner),
      registry_(registry),
      runs_(runs),
      home_(std::move(home)),
      clock_(clock),
      timeout_(timeout),
      command_(std::move(command)) {}

ProbeResult ClaudeIdentityProbe::Failed(std::string message) {
  ProbeResult result;
  result.identity_error = std::move(message);
  return result;
}

std::string ClaudeIdentityProbe::Preview(std::string_view text) { return CodexAppServerRpc::Preview(text); }

// An empty return means the text was no answer at all. Signed out is a proper answer: {"loggedIn":
// false} gives a result with kSignedOut and no identity.
std::optional<ProbeResult> ClaudeIdentityProbe::Parse(std::string_view text) {
  Result<json::JsonObject> root = json::ParseObject(text);
  if (!root) return std::nullopt;
  const json::JsonElement* logged_in_value = root->Find("loggedIn");
  const std::optional<bool> logged_in = logged_in_value != nullptr ? json::BoolOf(*logged_in_value) : std::nullopt;
  if (!logged_in) return std::nullopt;
  ProbeResult result;
  if (!*logged_in) {
    result.sign_in = std::string(ProbeResult::kSignedOut);
    return result;
  }
  // A missing member leaves its identity field empty and does not undo the sign-in.
  const auto text_of = [&](std::string_view name) -> std::optional<std::string> {
    const json::JsonElement* value = root->Find(name);
    return value != nullptr ? json::StringOf(*value) : std::nullopt;
  };
  result.sign_in = std::string(ProbeResult::kSignedIn);
  result.identity = AccountIdentity{.email = text_of("email"),
                                    .org_id = text_of("orgId"),
                                    .org_name = text_of("orgName"),
                                    .plan = text_of("subscriptionType")};
  return result;
}

asio::awaitable<Result<ProbeResult>> ClaudeIdentityProbe::ProbeAsync(VendorAccount account, CancelToken cancel) const {
  const std::optional<std::string> program = AccountProbeProgram(registry_, ClaudeHarness::kHarnessId, command_);
  if (!program || program->empty()) co_return Failed(std::string(kNotFound));

  // Claude Code reads the settings of its working directory and its
  // parents: never one another user can write to.
  Result<HeadlessRunDirectory> directory = runs_.Create("claudeauth");
  if (!directory) co_return Failed(directory.error().message);
  // The default directory is worked out without an override, so a CLAUDE_CONFIG_DIR in the
  // daemon's own environment does not change which account counts as the default one.
  const VendorHomePlan home = VendorHomePlan::Of(HarnessOverrides::HomeEnvVar(ClaudeHarness::kHarnessId).value(),
                                                 account.directory, ClaudePaths(home_, std::nullopt).ConfigDir());
  RunOptions options;
  options.env_overlay = home.set;
  options.env_remove = home.remove;
  options.working_directory = directory->Path();
  // Rounded up, so that a limit below one millisecond does not become zero.
  options.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout_);
  options.cancel_mode = CancelMode::kKillTree;
  options.timeout_kill = TimeoutKillScope::kTree;
  ProcessRunResult run = co_await runner_.RunAsync(*program, Arguments(), clock_, std::move(options), cancel);
  if (!run) {
    // Checked before the message is built, so a cancelled start is not reported as a failure to
    // start.
    if (run.error().IsCancelled() || cancel.IsCancelled()) co_return Error::Cancelled();
    if (run.error().message.empty()) co_return Failed(std::string(kNotStarted));
    co_return Failed("Failed to start " + *program + ": " + run.error().message);
  }
  if (run->timed_out) {
    // Half a second is added before truncating, which rounds to the nearest second: 1.6 s becomes
    // 2.1 s and prints "2s", 1.4 s becomes 1.9 s and prints "1s".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout_ + std::chrono::milliseconds(500));
    co_return Failed("claude auth status did not answer within " + std::to_string(seconds.count()) + "s");
  }
  // Output that parses wins whatever the exit code, so a non-zero exit that still prints a valid
  // answer is not a failure.
  if (std::optional<ProbeResult> parsed = Parse(run->stdout_text)) co_return std::move(*parsed);
  co_return Failed("claude auth status exited " + std::to_string(run->exit_code) + ": " +
                   Preview(run->stderr_text.empty() ? run->stdout_text : run->stderr_text));
}

}  // namespace drav
