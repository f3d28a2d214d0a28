/*
 * Decides whether a session's commits can be observed, by narrowing step by step: the session id
 * must parse and be claimed, git must list the hook, and the hook's configured command must equal
 * one built here. ObservationAsync asks CoversAsync, which asks RunsInAsync, and the first "no"
 * ends the chain. The string builders at the end are therefore part of the check: a change in
 * their text changes which configured hooks are recognised.
 */
#include "recording/housekeeping/git_hook_probe.h"

#include <filesystem>

#include "core/base/unicode_space.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<CommitObservation> GitHookProbe::ObservationAsync(
    const ConfigRoot& config_root, std::string session_id, std::optional<std::string> agent_id,
    std::optional<std::string> cwd, const ISessionClaims& claims, std::string cli,
    std::string cfg, CommandRunner& runner) {
  // Parsed before session_id is moved into CoversAsync, since the id is needed again for the
  // commits.
  const std::optional<SessionId> parsed = SessionId::Parse(session_id);
  const bool covered =
      co_await CoversAsync(std::move(session_id), std::move(cwd), claims, std::move(cli), std::move(cfg), runner);
  if (!covered || !parsed) co_return CommitObservation::Uncovered();
  // Comes after the coverage check, so a subagent in an uncovered session reads as uncovered.
  if (agent_id) co_return CommitObservation::Subagent();
  co_return CommitObservation::Covered(SessionCommits::Of(config_root, *parsed));
}

asio::awaitable<bool> GitHookProbe::CoversAsync(std::string session_id, std::optional<std::string> cwd,
                                                const ISessionClaims& claims,
                                                std::string cli, std::string cfg, CommandRunner& runner) {
  const std::optional<SessionId> parsed = SessionId::Parse(session_id);
  if (!parsed || !claims.Claimed(*parsed)) co_return false;
  co_return co_await RunsInAsync(cwd.value_or(""), std::move(cli), std::move(cfg), runner);
}

asio::awaitable<bool> GitHookProbe::RunsInAsync(std::string cwd, std::string cli, std::string cfg,
                                                CommandRunner& runner) {
  // cwd is copied here because the second question needs it too. Each question has its own limit,
  // so the two can take 6 s together.
  const std::optional<std::string> listed = co_await runner.RunAsync("git", {"hook", "list", "post-commit"}, cwd, kGitLimit);
  if (!ListedIn(listed)) co_return false;
  const std::optional<std::string> command =
      co_await runner.RunAsync("git", {"config", "--get", "hook." + std::string(kHookName) + ".command"}, cwd, kGitLimit);
  co_return Runs(command, cli, cfg);
}

bool GitHookProbe::ListedIn(std::optional<std::string_view> output) {
  if (!output) return false;
  std::string_view rest = *output;
  while (true) {
    const size_t end = rest.find('\n');
    // The last line needs no newline: "lint\ndrav" is read as "lint", then "drav", and matches.
    // "drav-old" does not.
    if (TrimWhiteSpace(rest.substr(0, end)) == kHookName) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

bool GitHookProbe::Runs(std::optional<std::string_view> command, std::string_view cli, std::string_view cfg) {
  if (!command) return false;
  // The runner trims its answer; that cannot spoil the comparison, as neither built text begins or
  // ends with white space.
  return *command == CommandFor(cli, cfg) || *command == InvocationFor(cli);
}

std::string GitHookProbe::FileIn(std::string_view home) {
  return (std::filesystem::path(home) / ".config" / "drav" / "git-hook.gitconfig").string();
}

std::string GitHookProbe::Quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // A POSIX shell has no escape inside single quotes, so the quoting is closed, an escaped
      // quote added and the quoting opened again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string GitHookProbe::InvocationFor(std::string_view cli) { return PathArgument(cli) + " git-hook"; }

std::string GitHookProbe::GuardFor(std::string_view cli) {
  if (cli.starts_with('/')) return "[ -f " + PathArgument(cli) + " ]";
  return "command -v " + PathArgument(cli) + " >/dev/null";
}

std::string GitHookProbe::CommandFor(std::string_view cli, std::string_view cfg) {
  // The pattern is `*` and then the invocation, so it matches a stored command that ends in it,
  // this long form as well as the bare one. Quoting the already quoted invocation makes its own
  // quotes literal. The guard runs again right before rm, so a tool that is back by then keeps its
  // file. The redirection covers the braces only; the tool started by exec keeps its standard
  // error.
  return GuardFor(cli) + " || { case $(git config --file " + PathArgument(cfg) + " --get hook." +
         std::string(kHookName) + ".command) in *" + Quoted(InvocationFor(cli)) + ") " + GuardFor(cli) +
         " || rm -f " + PathArgument(cfg) + ";; esac; exit 0; } 2>/dev/null; exec " + InvocationFor(cli);
}

}  // namespace drav
