/*
 * Runs the user's login shell to learn its PATH and hands one result to all callers waiting for
 * it. The first TerminalPathAsync call puts a Capture in slot_ and spawns RunScript, which makes
 * up to two attempts and ends with Finish. Later calls wait on the same event. Since slot_ has no
 * lock, calls must stay on the loop.
 */
#include "core/config/login_shell_probe.h"

#include <algorithm>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/config/binary_probe.h"

namespace drav {

namespace asio = boost::asio;

// Shared by the spawned script and its waiters, so it outlives a cancelled wait or a reset of
// slot_.
struct LoginShellProbe::Capture {
  explicit Capture(asio::any_io_executor executor) : done(std::move(executor)) {}
  bool settled = false;
  std::optional<std::string> text;
  Event done;

  void Finish(bool settled_now, std::optional<std::string> result) {
    // Both fields are stored before the event is set, because a woken waiter reads them at once.
    settled = settled_now;
    text = std::move(result);
    done.Set();
  }
};

namespace {

// A shell that exits 0 without printing two markers has succeeded but carries no text.
struct AttemptOutcome {
  bool ran = false;
  bool succeeded = false;
  std::optional<std::string> text;
};

asio::awaitable<AttemptOutcome> Attempt(IProcessRunner& runner, const IEnvironmentLookup& environment,
                                        const std::map<std::string, std::string>& overlay, const std::string& shell,
                                        std::string flags) {
  std::string program = shell;
  std::vector<std::string> args;
  // setsid -w runs the shell in a session of its own, away from any
  // controlling terminal, and passes its exit status back.
  if (auto setsid = BinaryProbe::Searching(environment.Find("PATH")).Resolve("setsid")) {
    program = *setsid;
    args = {"-w", shell};
  }
  // The script must directly follow the flags, as -c takes it from the next argument: setsid -w
  // /bin/zsh -lic, then the script.
  args.push_back(std::move(flags));
  args.emplace_back(LoginShellProbe::kScript);
  RunOptions options;
  options.env_overlay = overlay;
  options.timeout = LoginShellProbe::kAttemptTimeout;
  ProcessRunResult result =
      co_await runner.RunAsync(std::move(program), std::move(args), SystemClock(), std::move(options));
  if (!result) co_return AttemptOutcome{};
  const bool succeeded = result->exit_code == 0 && !result->timed_out;
  co_return AttemptOutcome{true, succeeded,
                           succeeded ? LoginShellProbe::Parse(result->stdout_text) : std::nullopt};
}

asio::awaitable<void> RunScript(std::shared_ptr<LoginShellProbe::Capture> capture,
                                std::shared_ptr<IProcessRunner> runner, Shared<const IEnvironmentLookup> environment,
                                std::map<std::string, std::string> overlay) {
  std::string shell = environment->Find("SHELL").value_or("");
  if (shell.empty()) shell = LoginShellProbe::kDefaultShell;
  bool both_ran = true;
  // The interactive shell goes first because it also reads the interactive startup files; the
  // plain login shell is the fallback when that attempt fails.
  for (const char* flags : {"-lic", "-lc"}) {
    AttemptOutcome outcome = co_await Attempt(*runner, *environment, overlay, shell, flags);
    if (outcome.succeeded) {
      capture->Finish(true, std::move(outcome.text));
      co_return;
    }
    // If the first shell exits 1 and the second cannot be run, this is false and the capture stays
    // unsettled.
    both_ran = both_ran && outcome.ran;
  }
  capture->Finish(both_ran, std::nullopt);
}

}  // namespace

LoginShellProbe::LoginShellProbe(Shared<IProcessRunner> runner, Shared<const IEnvironmentLookup> environment,
                                 std::map<std::string, std::string> overlay)
    : runner_(std::move(runner)), environment_(std::move(environment)), overlay_(std::move(overlay)) {}

std::optional<std::string> LoginShellProbe::Parse(std::string_view output) {
  const size_t first = output.find(kMarker);
  // Startup files may print ahead of the script. In "hi<<DRAV-PATH>>/usr/bin<<DRAV-PATH>>" the
  // first marker is at 2, begin is 15 and the second marker is at 23, which leaves the 8
  // characters of "/usr/bin".
  if (first == std::string_view::npos) return std::nullopt;
  const size_t begin = first + kMarker.size();
  const size_t second = output.find(kMarker, begin);
  if (second == std::string_view::npos) return std::nullopt;
  return std::string(output.substr(begin, second - begin));
}

asio::awaitable<Result<std::optional<std::string>>> LoginShellProbe::TerminalPathAsync(
    CancelToken cancel) {
  auto executor = co_await asio::this_coro::executor;
  // Nothing suspends between this test and the assignment, so two callers cannot both start a
  // capture.
  if (!slot_) {
    slot_ = std::make_shared<Capture>(executor);
    Spawn(executor, "login shell PATH capture", RunScript(slot_, runner_, environment_, overlay_));
  }
  std::shared_ptr<Capture> capture = slot_;
  if (!co_await capture->done.Wait(std::move(cancel))) co_return Error::Cancelled();
  // Another waiter may already have cleared the slot and a new call filled it; the comparison
  // keeps that newer capture.
  if (!capture->settled && slot_ == capture) slot_.reset();
  co_return capture->text;
}

}  // namespace drav
