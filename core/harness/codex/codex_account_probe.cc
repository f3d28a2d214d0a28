#include "core/harness/codex/codex_account_probe.h"

#include <cmath>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/base/unicode_space.h"
#include "core/harness/codex/codex_app_server_rpc.h"
#include "core/harness/codex/codex_harness.h"
#include "core/harness/codex/codex_hook_trust.h"
#include "core/harness/codex/codex_rate_limits.h"
#include "core/harness/probe_program.h"
#include "core/harness/vendor_process.h"
#include "core/json/element_access.h"
#include "core/json/writer.h"
#include "core/process/cli_process.h"

namespace drav {

namespace asio = boost::asio;

namespace {

ProbeResult BothFailed(std::string message) {
  ProbeResult result;
  result.identity_error = message;
  result.limits_error = std::move(message);
  return result;
}

struct ProbeProgress {
  bool identity_read = false;
  bool limits_read = false;
  std::optional<CodexAccountProbe::AccountRead> account;
  std::optional<json::JsonElement> rate_limits;
  json::DateTimeOffset observed_at;
};

// The probe's steps in order; the first error that is not an answer of the
// server ends them.
asio::awaitable<Result<void>> ProbeStepsAsync(CodexAppServerRpc& rpc, const Clock& clock,
                                              const std::string& working_directory, const CodexPaths& paths,
                                              const std::string& fingerprint, const std::optional<std::string>& own_cli,
                                              ProbeResult& result, ProbeProgress& progress) {
  Result<json::JsonElement> initialized = co_await rpc.InitializeAsync();
  if (!initialized) {
    if (initialized.error().Is(CodexRpcCallReason::kCallFailed)) {
      co_return Error::Make(CodexRpcCallReason::kCallFailed,
                            "codex app-server initialize: " + initialized.error().message);
    }
    co_return initialized.error();
  }
  Result<json::JsonElement> account_read = co_await rpc.RequestAsync("account/read", nullptr);
  if (account_read) {
    progress.account = CodexAccountProbe::ReadAccount(*account_read);
  } else if (account_read.error().Is(CodexRpcCallReason::kCallFailed)) {
    result.identity_error = "account/read: " + account_read.error().message;
  } else {
    co_return account_read.error();
  }
  progress.identity_read = true;
  if (!result.identity_error && !progress.account->chatgpt_account) {
    result.limits_note =
        std::string(progress.account->sign_in == ProbeResult::kSignedOut ? CodexAccountProbe::kNotSignedIn
                                                                         : CodexAccountProbe::kNoChatGptAccount);
  }
  if (!result.limits_note) {
    const CodexAppServerRpc::MemberWriter params = [](json::Writer& writer) {
      writer.Name("excludeResetCreditDetails");
      writer.Bool(true);
    };
    Result<json::JsonElement> limits_read = co_await rpc.RequestAsync("account/rateLimits/read", params);
    if (limits_read) {
      progress.rate_limits = std::move(*limits_read);
      progress.observed_at = json::DateTimeOffset::FromSystemTime(clock.UtcNow());
    } else if (limits_read.error().Is(CodexRpcCallReason::kCallFailed)) {
      result.limits_error = "account/rateLimits/read: " + limits_read.error().message;
    } else {
      co_return limits_read.error();
    }
  }
  progress.limits_read = true;
  Result<std::optional<HookTrustObservation>> trust =
      co_await CodexHookTrustProbe::ReadAsync(rpc, working_directory, paths, fingerprint, own_cli);
  if (!trust) co_return trust.error();
  result.hook_trust = std::move(*trust);
  co_return Result<void>();
}

// The limits and identity the reads gave; limits of another account than
// the signed-in one are dropped.
void CompleteResult(const ProbeProgress& progress, ProbeResult& result) {
  std::optional<std::string> limits_account_id;
  if (progress.rate_limits) {
    limits_account_id = json::StringMemberOf(*progress.rate_limits, "accountId");
    result.limits = CodexRateLimits::FromRateLimitsRead(*progress.rate_limits, progress.observed_at);
  }
  const std::optional<std::string> chatgpt_account_id =
      progress.account ? progress.account->chatgpt_account_id : std::nullopt;
  if (chatgpt_account_id && limits_account_id && *chatgpt_account_id != *limits_account_id) {
    result.limits.reset();
    result.limits_error = std::string(CodexAccountProbe::kIdentityMismatch);
  }
  if (!result.identity_error && progress.account && progress.account->chatgpt_account) {
    const json::JsonElement& chatgpt = *progress.account->chatgpt_account;
    result.identity = AccountIdentity{.email = json::StringMemberOf(chatgpt, "email"),
                                      .plan = json::StringMemberOf(chatgpt, "planType"),
                                      .vendor_account_id = chatgpt_account_id ? chatgpt_account_id : limits_account_id};
  }
  if (!result.identity_error && progress.account) result.sign_in = progress.account->sign_in;
}

}  // namespace

CodexAccountProbe::CodexAccountProbe(const HarnessRegistry& registry, const HeadlessRunRoot& runs, std::string home,
                                     std::optional<std::string> own_cli, const Clock& clock,
                                     std::chrono::nanoseconds deadline, std::optional<std::string> command)
    : registry_(registry),
      runs_(runs),
      home_(std::move(home)),
      own_cli_(std::move(own_cli)),
      clock_(clock),
      deadline_(deadline),
      command_(std::move(command)) {}

CodexAccountProbe::AccountRead CodexAccountProbe::ReadAccount(const json::JsonElement& result) {
  AccountRead read;
  const std::optional<json::JsonElement> account = json::MemberOf(result, "account");
  const bool has_account = account && account->kind() == json::JsonElement::Kind::kObject;
  if (has_account) {
    read.sign_in = std::string(ProbeResult::kSignedIn);
  } else if (const std::optional<json::JsonElement> requires_auth = json::MemberOf(result, "requiresOpenaiAuth");
             requires_auth && json::BoolOf(*requires_auth) == true) {
    read.sign_in = std::string(ProbeResult::kSignedOut);
  }
  if (!has_account) return read;
  if (const std::optional<json::JsonElement> routing = json::MemberOf(result, "workspaceRouting")) {
    read.chatgpt_account_id = json::StringMemberOf(*routing, "chatgptAccountId");
  }
  if (json::StringMemberOf(*account, "type") == "chatgpt") read.chatgpt_account = *account;
  return read;
}

std::string CodexAccountProbe::DeadlineMessage(std::chrono::nanoseconds deadline) {
  const long long tenths = std::llround(std::chrono::duration<double>(deadline).count() * 10);
  std::string seconds = std::to_string(tenths / 10);
  if (tenths % 10 != 0) seconds += "." + std::to_string(tenths % 10);
  return "codex app-server did not answer within " + seconds + "s";
}

asio::awaitable<Result<ProbeResult>> CodexAccountProbe::ProbeAsync(VendorAccount account, CancelToken cancel) const {
  const std::optional<std::string> program = AccountProbeProgram(registry_, CodexHarness::kHarnessId, command_);
  if (!program || program->empty()) co_return BothFailed(std::string(kNotFound));

  Result<HeadlessRunDirectory> directory = runs_.Create("codexprobe");
  if (!directory) co_return BothFailed(directory.error().message);
  const SpawnRequest request = CodexAppServer::StartInfo(*program, account.directory, home_, directory->Path());
  const CodexPaths paths = CodexPaths::OfAccount(home_, account.directory);
  const std::string fingerprint = CodexTrustFingerprint::Of(paths).value_or(std::string());

  std::optional<std::string> start_failure;
  std::optional<SpawnedChild> spawned =
      CliProcess::TryStart(request, [&](std::string_view line) { start_failure = std::string(line); });
  if (!spawned) co_return BothFailed(start_failure.value_or(std::string(kNotStarted)));

  auto last_stderr = std::make_shared<std::string>();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ManagedChildProcess child(executor, std::move(*spawned), clock_, [last_stderr](std::string_view line) {
    if (!IsBlankText(line)) *last_stderr = std::string(line);
  });
  TimeLimit limit = co_await TimeLimit::Start(clock_, deadline_, cancel);
  CodexAppServerRpc rpc(child, limit.Token());

  ProbeResult result;
  ProbeProgress progress;
  Result<void> guarded =
      co_await ProbeStepsAsync(rpc, clock_, request.working_directory, paths, fingerprint, own_cli_, result, progress);

  std::optional<Error> held;
  if (!guarded) {
    const Error& error = guarded.error();
    std::optional<std::string> message;
    if (error.IsCancelled()) {
      if (!cancel.IsCancelled()) message = DeadlineMessage(deadline_);
    } else if (error.Is(CodexRpcCallReason::kCallFailed)) {
      message = error.message;
    } else if (error.Is(ErrorReason::kIo) || error.Is(ChildProcessReason::kDisposed)) {
      message = "codex app-server stopped: " +
                CodexAppServerRpc::Preview(last_stderr->empty() ? error.message : *last_stderr);
    } else {
      held = error;
    }
    if (message) {
      if (!progress.identity_read) result.identity_error = message;
      if (!progress.limits_read) result.limits_error = message;
    }
  }

  co_await VendorProcess::ShutDownAsync(child);
  co_await child.DisposeAsync();
  if (held) co_return *held;
  if (cancel.IsCancelled()) co_return Error::Cancelled();

  CompleteResult(progress, result);
  co_return result;
}

}  // namespace drav
