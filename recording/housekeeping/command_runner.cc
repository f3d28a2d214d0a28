/*
 * Turns one program call into an optional answer along two paths that end alike: "git" goes to
 * git_, any other program to processes_, and both give trimmed standard output only on exit code
 * 0.
 */
#include "recording/housekeeping/command_runner.h"

#include "core/base/unicode_space.h"
#include "core/git/git_runner.h"
#include "core/process/process_runner.h"

namespace drav {

namespace asio = boost::asio;

ChildCommandRunner::ChildCommandRunner(IProcessRunner& processes, GitRunner& git, const Clock& clock)
    : processes_(processes), git_(git), clock_(clock) {}

asio::awaitable<std::optional<std::string>> ChildCommandRunner::RunAsync(std::string cmd,
                                                                         std::vector<std::string> args,
                                                                         std::string cwd,
                                                                         std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) co_return std::nullopt;
  if (cmd == "git") {
    GitRunSpec spec;
    spec.directory = std::move(cwd);
    spec.timeout = timeout;
    spec.max_output_bytes = kMaxOutputBytes;
    Result<GitCaptureResult> run = co_await git_.RunGitCaptureResultUnproven(std::move(spec), std::move(args));
    if (!run || run->exit_code != 0) co_return std::nullopt;
    co_return std::string(TrimWhiteSpace(run->stdout_text));
  }
  RunOptions options;
  options.timeout = timeout;
  options.cancel_mode = CancelMode::kKillTree;
  options.timeout_kill = TimeoutKillScope::kTree;
  options.working_directory = std::move(cwd);
  options.max_captured_bytes = kMaxOutputBytes;
  // With kFailRun, output past the limit fails the run and so ends as none below; a JSON text cut
  // in the middle would be useless to the callers.
  options.oversize = OversizeMode::kFailRun;
  ProcessRunResult run = co_await processes_.RunAsync(std::move(cmd), std::move(args), clock_, std::move(options));
  if (!run || run->timed_out || run->exit_code != 0) co_return std::nullopt;
  co_return std::string(TrimWhiteSpace(run->stdout_text));
}

const TextPattern& PlainRegex() {
  // Built on the first call and shared from then on. In Perl-style patterns `\z` is the very end
  // of the text, where `$` would also accept "main\n".
  static const TextPattern pattern(R"(^(?!-)[^\s"'\\]+\z)");
  return pattern;
}

// None and "" both fail, since the pattern wants at least one character; "feature/x" passes, "-R"
// and "a b" do not.
bool IsPlain(std::optional<std::string_view> value) {
  return value.has_value() && PlainRegex().Find(*value).has_value();
}

}  // namespace drav
