#include "daemon/host/account_readings.h"

#include "core/accounts/account_paths.h"
#include "core/accounts/reading_merge.h"

namespace drav {

std::optional<CodexReadingAccount> RegistryCodexReadingAccounts::ForRollout(const std::string& rollout_path,
                                                                            const std::string& home) const {
  if (!store_) return std::nullopt;
  const std::optional<AccountRegistry> registry = store_->TryLoad();
  if (!registry) return std::nullopt;
  const VendorAccount* account = AccountPaths::AccountForSessionFile(rollout_path, *registry, home);
  if (!account) return std::nullopt;
  return CodexReadingAccount{.id = account->id, .observations_from = account->ObservationsFrom()};
}

bool RegistryCodexReadingAccounts::TryRecord(const std::string& account_id,
                                             const std::vector<ReadingObservation>& observations) {
  if (!store_ || observations.empty()) return false;
  return store_->Readings().TryRecord(
      account_id, [&](const ReadingFile& current, const VendorAccount&) -> std::optional<ReadingFile> {
        ReadingFile next = current;
        for (const ReadingObservation& observation : observations) {
          next.reading = ReadingMerge::Apply(next.reading, observation);
        }
        return next;
      });
}

ReadingObservation ReadingSinkLimits::NoticeObservation(std::chrono::system_clock::time_point produced_at) {
  ReadingObservation observation;
  observation.produced_at = json::DateTimeOffset::FromSystemTime(produced_at);
  observation.fresh = false;
  observation.limits = {LimitSignal{}};
  observation.limit_reached_reported = false;
  observation.limit_state_known = false;
  return observation;
}

void ReadingSinkLimits::PostLimitShown(const std::optional<std::string>& account,
                                       std::chrono::system_clock::time_point produced_at) {
  sink_.Post(account, NoticeObservation(produced_at));
}

}  // namespace drav
