/*
 * Lists the child sessions of a Mistral Vibe session that are ready to record, and syncs each
 * one's live transcript before its start is posted. ListAsync moves new finds into waiting_ and
 * fills stores_ and model_; PostStartAsync relies on both, so it must follow a ListAsync that
 * returned the child, and Done then drops the store entry.
 */
#include "recording/mistral_vibe/mistral_vibe_subagent_scan.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "core/async/thread_pool.h"
#include "core/fs/shared_read.h"
#include "recording/recorder_log.h"
#include "transcripts/mistral_vibe/mistral_vibe_live_transcript.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<Result<std::vector<FoundSubagent>>> MistralVibeSubagentLister::ListAsync(SubagentScanInput input,
                                                                                         CancelToken) {
  // Emptying the shared vector hands each find over once; a child that a later refresh finds again
  // while it still waits is caught by the session id check.
  for (MistralVibeSubagent& subagent : std::exchange(found_, {})) {
    const bool known = std::any_of(waiting_.begin(), waiting_.end(), [&](const MistralVibeSubagent& other) {
      return other.child_session_id == subagent.child_session_id;
    });
    if (!known) waiting_.push_back(std::move(subagent));
  }
  std::vector<FoundSubagent> found;
  if (waiting_.empty()) co_return found;
  const std::optional<MistralVibeSource> source = MistralVibeLiveTranscript::SourceOf(input.transcript_path);
  if (!source) co_return found;
  // A store_dir without a parent, such as "store", gives an empty path, and child stores would
  // then be looked up relative to the working directory.
  const std::filesystem::path stores = std::filesystem::path(source->store_dir).parent_path();
  if (stores.empty()) co_return found;
  model_ = source->model;

  std::vector<MistralVibeSubagent> still;
  for (MistralVibeSubagent& subagent : waiting_) {
    const std::optional<std::string> agent_id = subagent.AgentId();
    if (!agent_id || input.done.contains(*agent_id)) continue;
    // Session "s1" and agent id "a2" ask for the live transcript of "s1-a2".
    const std::optional<std::string> live =
        MistralVibeLiveTranscript::PathFor(context_.config, session_id_ + "-" + *agent_id);
    if (!live) continue;
    // The agent id holds letters and digits only, so the child's store lies
    // directly beside the parent's.
    const std::string child_store = (stores / subagent.child_session_id).string();
    if (IsExistingDirectory(child_store)) {
      stores_[*agent_id] = child_store;
      found.push_back(FoundSubagent{.key = *agent_id,
                                    .agent_id = *agent_id,
                                    .agent_type = subagent.agent_type.value_or("subagent"),
                                    .transcript_path = *live});
    }
    // A child just listed is kept as well, so it is listed again until input.done holds its agent
    // id. The move comes last because the FoundSubagent above still reads from subagent.
    still.push_back(std::move(subagent));
  }
  waiting_ = std::move(still);
  co_return found;
}

// stores_.at throws for a child that was not listed or is already Done. The pool job works on
// copies of the store, path and model, so it touches no member of the lister.
asio::awaitable<Result<bool>> MistralVibeSubagentLister::PostStartAsync(const FoundSubagent& subagent,
                                                                        CancelToken cancel) {
  // The source file is written before the sync, so a failed sync still
  // leaves the child's recorder a way to its store.
  auto followed =
      co_await RunOnPool([store = stores_.at(subagent.key), path = subagent.transcript_path, model = model_] {
        return MistralVibeLiveTranscript::Follow(store, path, model);
      });
  if (!followed)
    context_.log.Log(recorder_log::kLogVibeRefreshFailed, subagent.transcript_path, followed.error().message);
  co_return co_await StartHookLister::PostStartAsync(subagent, std::move(cancel));
}

void MistralVibeSubagentLister::Done(const FoundSubagent& subagent, bool, RecorderLog& log) {
  // Dropped whether or not the child started; if the child is listed again, ListAsync puts the
  // entry back.
  stores_.erase(subagent.key);
  log.Log(recorder_log::kLogVibeSubagentSpawned, subagent.agent_id);
}

}  // namespace drav
