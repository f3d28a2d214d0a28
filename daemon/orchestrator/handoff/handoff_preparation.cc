#include "daemon/orchestrator/handoff/handoff_preparation.h"

#include "core/base/ascii_text.h"
#include "core/git/git_repository.h"
#include "core/git/git_url_parser.h"
#include "daemon/orchestrator/handoff/handoff_prompt.h"
#include "daemon/orchestrator/launch_checks.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

namespace asio = boost::asio;

std::optional<std::string> HandoffLaunchRefusal(const LaunchAgentCommand& command, bool resumed) {
  if (!command.handoff) return std::nullopt;
  const HandoffLaunch& block = *command.handoff;
  if (resumed || (command.resume_session_id && !command.resume_session_id->empty())) {
    return "invalid_handoff: a resumed launch cannot hand off";
  }
  if (command.kind != LaunchKind::kDefault) return "invalid_handoff: a review launch cannot hand off";
  if (command.borrowed) return "invalid_handoff: a borrowed launch cannot hand off";
  if (command.scratch_workspace) return "invalid_handoff: a scratch launch cannot hand off";
  if (block.start == HandoffLaunchStart{} || block.source == HandoffSourceContext{}) {
    return "invalid_handoff: the block is incomplete";
  }
  if (!block.start.ToStart()) return "invalid_handoff: the start's shape is not one this daemon knows";
  return std::nullopt;
}

bool HandoffPreparation::OriginIs(std::string_view path, std::string_view owner, std::string_view name) {
  const std::string main_root = GitRepository::ResolveMainRepoRoot(path);
  const std::optional<std::string> url = GitRemoteReader::ReadOriginUrl(main_root);
  if (!url) return false;
  const std::optional<RemoteOwnerRepo> parsed = GitUrlParser::ParseRemoteUrl(*url);
  return parsed && EqualsIgnoreAsciiCase(parsed->owner, owner) && EqualsIgnoreAsciiCase(parsed->repo, name);
}

asio::awaitable<Result<HandoffPreparationAnswer>> HandoffPreparation::PrepareAsync(WorktreeManager& worktrees,
                                                                                   std::string path,
                                                                                   const LaunchAgentCommand& command,
                                                                                   CancelToken cancel) {
  if (!command.handoff) co_return HandoffPreparationAnswer(std::string("invalid_handoff: the launch carries no hand-off"));
  if (std::optional<std::string> refusal = HandoffLaunchRefusal(command, false)) {
    co_return HandoffPreparationAnswer(std::move(*refusal));
  }
  const HandoffLaunch& block = *command.handoff;
  const std::string owner = block.source.repo_owner.value_or("");
  const std::string name = block.source.repo_name.value_or("");
  if (!OriginIs(path, owner, name)) {
    co_return HandoffPreparationAnswer("repo_mismatch: " + path + " is not a checkout of " + owner + "/" + name);
  }
  // HandoffLaunchRefusal has checked that the start parses.
  const HandoffStart start = *block.start.ToStart();
  Result<HandoffWork> work = co_await worktrees.handoff_starts().CheckHandoffWorkAsync(path, start.sha, block.session_commits, true,
                                                                      kWorkCheckLimit, false, cancel);
  if (!work) co_return work.error();
  if (!StillResolvesToItself(path)) {
    co_return HandoffPreparationAnswer("repo_mismatch: " + path + " changed after it was allowed");
  }
  Result<WorktreeInfo> made = co_await worktrees.CreateHandoffAsync(path, start, std::nullopt, cancel);
  if (!made) co_return made.error();
  std::string prompt = HandoffPrompt::Build(block.source, block.start, start, *work, command.prompt);
  co_return HandoffPreparationAnswer(PreparedHandoff{.worktree = std::move(*made), .prompt = std::move(prompt)});
}

}  // namespace drav
