/*
 * Scans a parent session's subagent rollouts in one pass, posts a start for each new one and asks
 * the host to record it. The caller's sets carry the memory from scan to scan: a rollout is new
 * when its path is not registered, and changed when its write time differs from the stored one. A
 * new rollout reaches the host only after the server accepted its start, whereas a changed one
 * goes there directly. The stop post stands apart from the scan and touches none of the sets.
 */
#include "recording/recorder_log.h"
#include "recording/codex_subagent_scan.h"

#include <system_error>
#include <utility>

#include "core/harness/codex_subagent_discovery.h"
#include "core/http/retry.h"
#include "core/recording/subagent_hook_payloads.h"

namespace drav {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<Result<void>> CodexSubagentScan::ScanCodexSubagents(const SubagentScanContext& context,
                                                                    std::string session_id,
                                                                    std::string transcript_path,
                                                                    CodexSubagentScanSets& sets, CancelToken cancel) {
  Result<std::vector<CodexSubagentDiscovery::SubagentRollout>> rollouts =
      CodexSubagentDiscovery::EnumerateSubagentRollouts(transcript_path, session_id, &sets.skipped);
  if (!rollouts) co_return rollouts.error();
  // Read at most once per scan and only for a new rollout, so a scan that finds nothing new leaves
  // the parent's transcript unread.
  std::optional<CodexSubagentDiscovery::SpawnCallMap> spawn_calls;
  for (const CodexSubagentDiscovery::SubagentRollout& rollout : *rollouts) {
    if (cancel.IsCancelled()) co_return Result<void>();
    std::error_code error;
    const fs::file_time_type written = fs::last_write_time(rollout.file_path, error);
    bool changed = false;
    // An unreadable write time leaves the stored one alone and counts as no change; a new rollout
    // is still handled, because being fresh is enough.
    if (!error) {
      auto [at, inserted] = sets.modified.try_emplace(rollout.file_path, written);
      // A first sighting counts as changed here: write times 10, 10 and 12 in three scans give
      // true, false and true.
      changed = inserted || at->second != written;
      at->second = written;
    }
    // insert tells in one step whether the path is new. The path is registered before the post, so
    // each way the post can fail has to take it out again.
    const bool fresh = sets.registered.insert(rollout.file_path).second;
    if (!fresh && !changed) continue;
    const std::string& child_id = rollout.child_dashless_id;
    const std::string agent_type = CodexSubagentDiscovery::AgentTypeFrom(rollout.agent_path, rollout.agent_nickname);
    if (fresh) {
      if (!spawn_calls) spawn_calls = CodexSubagentDiscovery::ReadSpawnCalls(transcript_path);
      // Without an agent path there is nothing to match a spawn call by, so the start is posted
      // without one.
      const std::optional<std::string> spawn_call =
          rollout.agent_path ? CodexSubagentDiscovery::SpawnCallFor(*spawn_calls, *rollout.agent_path) : std::nullopt;
      Result<bool> accepted = co_await PostCodexSubagentStartAsync(context, session_id, child_id, agent_type,
                                                                   rollout.file_path, spawn_call, cancel);
      if (!accepted || !*accepted) {
        // Undoing the registration is what brings the retry. The write time is already stored, so
        // an unchanged rollout would otherwise be neither fresh nor changed in the next scan and
        // be skipped for good.
        sets.registered.erase(rollout.file_path);
        if (!accepted) {
          // Cancelled while posting: the scan ends quietly.
          if (cancel.IsCancelled()) co_return Result<void>();
          co_return accepted.error();
        }
        // A refusal by status concerns this rollout alone, so the scan goes on with the next one;
        // a post without an answer ended it above.
        continue;
      }
    }
    // Reached by a new rollout whose start was accepted and by a registered one that was written
    // to since.
    RecordingSource child{.session_id = session_id,
                          .agent_id = child_id,
                          .transcript_path = rollout.file_path,
                          .vendor = "codex",
                          .cwd = ""};
    // The key must be taken before the source is moved into the host call.
    const std::string key = child.Key();
    co_await context.host.StartChildAsync(std::move(child), context.log);
    sets.started_children.insert(key);
    if (fresh) {
      context.log.Log(recorder_log::kLogSubagentSpawned, child_id, agent_type);
    }
  }
  co_return Result<void>();
}

asio::awaitable<Result<bool>> CodexSubagentScan::PostCodexSubagentStartAsync(
    const SubagentScanContext& context, std::string session_id, std::string child_id, std::string agent_type,
    std::string child_rollout_path, std::optional<std::string> spawn_call_id, CancelToken cancel) {
  const HttpClient client = context.http.ForBackground();
  // The view points into spawn_call_id, a by-value parameter that lives as long as the coroutine.
  std::optional<std::string_view> call;
  if (spawn_call_id) call = *spawn_call_id;
  std::string body = SubagentHookPayloads::Start(session_id, child_id, agent_type, child_rollout_path, call, false);
  // No time limit is started here, unlike for the stop post; the caller's token is passed straight
  // on.
  Result<HttpResponse> response =
      co_await PostWithRetryAsync(client, context.url + "/hooks/subagent-start", std::move(body), context.time,
                                  std::nullopt, cancel, true, {}, kJsonContentType);
  // Keeps three outcomes apart for the scan: an error for no answer, false for a refusing status,
  // true for success.
  if (!response) co_return response.error();
  co_return IsSuccessStatus(response->status);
}

asio::awaitable<bool> CodexSubagentScan::PostCodexSubagentStopAsync(const SubagentScanContext& context,
                                                                    std::string session_id, std::string agent_id,
                                                                    std::string agent_type, std::string rollout_path,
                                                                    CancelToken cancel) {
  // One limit spans the whole post with its retries, so a slow server holds the caller for about
  // kStopLimit and not for that long per attempt.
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
  // An answer with a refusing status is logged with that status, a missing answer above with its
  // error message; the caller sees false for both.
  if (!IsSuccessStatus(response->status)) {
    context.log.Log(recorder_log::kLogSubagentStopRefused, agent_id, response->status, kStopRetryDelay.count());
    co_return false;
  }
  co_return true;
}

std::string CodexSubagentScan::ResolveCodexChildAgentType(const std::string& rollout_path) {
  const CodexSubagentDiscovery::HeaderReadResult header = CodexSubagentDiscovery::ReadHeader(rollout_path);
  return CodexSubagentDiscovery::AgentTypeFrom(header.agent_path, header.agent_nickname);
}

}  // namespace drav
