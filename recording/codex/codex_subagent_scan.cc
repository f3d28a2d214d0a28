/*
 * Lists a Codex session's subagent rollouts for the scan loop, reports their starts and posts
 * their stops. ListAsync prepares what PostStartAsync needs, namely the parent's path and the
 * agent path of each rollout not yet done, and Done drops that agent path again. Write times stay
 * in the lister between scans, so a finished rollout is listed again only when it was written to.
 * The stop post is independent of the lister and uses none of its state.
 */
#include "recording/codex/codex_subagent_scan.h"

#include <system_error>
#include <utility>

#include "core/harness/codex/codex_subagent_discovery.h"
#include "core/http/retry.h"
#include "core/recording/subagent_hook_payloads.h"
#include "recording/recorder_log.h"

namespace drav {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<Result<std::vector<FoundSubagent>>> CodexSubagentLister::ListAsync(SubagentScanInput input,
                                                                                   CancelToken) {
  parent_path_ = input.transcript_path;
  // Dropping the cached calls makes the next start read the parent again, so spawn calls written
  // since the previous scan are found.
  spawn_calls_.reset();
  Result<std::vector<CodexSubagentDiscovery::SubagentRollout>> rollouts =
      CodexSubagentDiscovery::EnumerateSubagentRollouts(input.transcript_path, session_id_, &skipped_);
  if (!rollouts) co_return rollouts.error();
  std::vector<FoundSubagent> found;
  for (CodexSubagentDiscovery::SubagentRollout& rollout : *rollouts) {
    std::error_code error;
    const fs::file_time_type written = fs::last_write_time(rollout.file_path, error);
    bool changed = false;
    // When the write time can't be read, the rollout counts as unchanged and the stored time stays
    // for the next comparison. A rollout that is not done is still listed.
    if (!error) {
      auto [at, inserted] = modified_.try_emplace(rollout.file_path, written);
      // The first sighting is no change: write times 10, 10 and 12 in three scans give false,
      // false and true.
      changed = !inserted && at->second != written;
      at->second = written;
    }
    const bool done = input.done.contains(rollout.file_path);
    if (done && !changed) continue;
    // Kept for PostStartAsync, which gets only the FoundSubagent and looks the agent path up by
    // its key.
    if (!done) agent_paths_[rollout.file_path] = rollout.agent_path;
    found.push_back(
        FoundSubagent{.key = rollout.file_path,
                      .agent_id = std::move(rollout.child_dashless_id),
                      .agent_type = CodexSubagentDiscovery::AgentTypeFrom(rollout.agent_path, rollout.agent_nickname),
                      .transcript_path = rollout.file_path,
                      .written = changed});
  }
  co_return found;
}

asio::awaitable<Result<bool>> CodexSubagentLister::PostStartAsync(const FoundSubagent& subagent, CancelToken cancel) {
  std::optional<std::string> spawn_call;
  // A rollout without an agent path is posted without a spawn call, and the parent is not read for
  // it.
  if (const std::optional<std::string>& agent_path = agent_paths_[subagent.key]) {
    if (!spawn_calls_) spawn_calls_ = CodexSubagentDiscovery::ReadSpawnCalls(parent_path_);
    spawn_call = CodexSubagentDiscovery::SpawnCallFor(*spawn_calls_, *agent_path);
  }
  co_return co_await context_.PostSubagentStartAsync(session_id_, subagent.agent_id, subagent.agent_type,
                                                     subagent.transcript_path, std::move(spawn_call),
                                                     std::move(cancel));
}

void CodexSubagentLister::Done(const FoundSubagent& subagent, bool, RecorderLog& log) {
  agent_paths_.erase(subagent.key);
  log.Log(recorder_log::kLogSubagentSpawned, subagent.agent_id, subagent.agent_type);
}

// The strings are taken by value so that they live in the coroutine across its suspensions; the
// context is a reference and must outlive the post.
asio::awaitable<bool> CodexSubagentScan::PostCodexSubagentStopAsync(const SubagentScanContext& context,
                                                                    std::string session_id, std::string agent_id,
                                                                    std::string agent_type, std::string rollout_path,
                                                                    CancelToken cancel) {
  // The limit starts before the request is built, and its token goes to the whole retrying post,
  // so the attempts share the 5 seconds instead of getting 5 each.
  TimeLimit limit = co_await TimeLimit::Start(context.time, kStopLimit, cancel);
  const HttpClient client = context.http.ForBackground();
  std::string body = SubagentHookPayloads::Stop(session_id, agent_id, agent_type, rollout_path, false);
  Result<HttpResponse> response =
      co_await PostWithRetryAsync(client, context.url + "/hooks/subagent-stop", std::move(body), context.time,
                                  std::chrono::milliseconds(kStopLimit), limit.Token(), true, {}, kJsonContentType);
  if (!response) {
    context.log.Log(recorder_log::kLogSubagentStopFailed, agent_id, response.error().message, kStopRetryDelay.count());
    co_return false;
  }
  if (!IsSuccessStatus(response->status)) {
    context.log.Log(recorder_log::kLogSubagentStopRefused, agent_id, response->status, kStopRetryDelay.count());
    co_return false;
  }
  co_return true;
}

// Uses the same AgentTypeFrom rule as ListAsync, so the start and the stop derive the type alike
// from the path and nickname.
std::string CodexSubagentScan::ResolveCodexChildAgentType(const std::string& rollout_path) {
  const CodexSubagentDiscovery::HeaderReadResult header = CodexSubagentDiscovery::ReadHeader(rollout_path);
  return CodexSubagentDiscovery::AgentTypeFrom(header.agent_path, header.agent_nickname);
}

}  // namespace drav
