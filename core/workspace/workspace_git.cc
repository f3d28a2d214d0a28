/*
 * Runs one git command and folds a spent budget, a failed start, a time-out and a cut output into
 * one result, so that callers have no separate error path.
 */
#include "core/workspace/workspace_git.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<WorkspaceGitResult> WorkspaceGit::RunAsync(std::string root, std::chrono::nanoseconds timeout,
                                                           std::vector<std::string> args) const {
  WorkspaceGitResult result;
  if (timeout <= std::chrono::nanoseconds::zero()) {
    result.exit_code = -1;
    result.timed_out = true;
    co_return result;
  }
  GitRunSpec spec;
  spec.directory = std::move(root);
  // Rounded up: a time left below a millisecond still gives git its moment.
  spec.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  spec.max_output_bytes = output_cap_;
  // `-c` must stand before the subcommand to be read as an option of git itself. With quotePath
  // off, bytes outside ASCII appear in paths as they are.
  std::vector<std::string> argv{"-c", "core.quotePath=false"};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  Result<GitKeptCapture> run = co_await git_.RunGitKeepingOutputAsync(std::move(spec), std::move(argv));
  if (!run) {
    result.exit_code = -1;
    result.stderr_text = run.error().message;
    co_return result;
  }
  result.stdout_text = std::move(run->stdout_text);
  result.cut = run->cut;
  if (run->timed_out) {
    result.exit_code = -1;
    result.timed_out = true;
    co_return result;
  }
  // A git killed at the cap has no meaningful exit code; 0 makes Ok() hold, so callers that need
  // the whole output must test `cut` too.
  result.exit_code = run->cut ? 0 : run->exit_code;
  result.stderr_text = std::move(run->stderr_text);
  co_return result;
}

}  // namespace drav
