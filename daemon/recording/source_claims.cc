#include "daemon/recording/source_claims.h"

#include <utility>

#include "recording/recorder_log.h"

namespace drav {

boost::asio::awaitable<bool> SourceClaims::ClaimAsync(RecordedSource source, CancelToken cancel) {
  const std::string key = source.Key();
  TimeLimit limit = co_await TimeLimit::Start(time_, kGateWait, cancel);
  Result<KeyedAsyncGate::Releaser> entered = co_await sources_.Gate().EnterAsync(key, limit.Token());
  if (!entered) {
    if (!cancel.IsCancelled()) logger_.Log(recorder_log::kLogClaimGaveUp, key);
    co_return false;
  }
  KeyedAsyncGate::Releaser held = std::move(*entered);
  if (TrackedSources::Entry entry = sources_.Find(key)) co_return !entry->IsLeaving();
  co_return (co_await sources_.TakeAsync(std::move(source), cancel)) != nullptr;
}

bool SourceClaims::Holds(const std::string& key) const {
  TrackedSources::Entry entry = sources_.Find(key);
  return entry && !entry->IsLeaving();
}

bool SourceClaims::HoldsFresh(const std::string& key) const {
  return Holds(key) && sources_.Claims().Read(key) == ClaimFreshness::kFresh && sources_.Claims().Keeps(key);
}

bool SourceClaims::ReleaseClaim(const RecordedSource& source) {
  TrackedSources::Entry entry = sources_.Find(source.Key());
  if (!entry) return false;
  if (entry->started) return true;
  sources_.Forget(entry);
  return true;
}

}  // namespace drav
