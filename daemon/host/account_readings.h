#pragma once

// The usage readings the recorder takes from Codex rollouts, folded into the
// reading of the registered Codex account whose home holds the rollout; and
// the usage-limit notices of agents' screens, posted to the reading sink.

#include <optional>
#include <string>
#include <vector>

#include "core/accounts/account_store.h"
#include "daemon/accounts/account_reading_sink.h"
#include "daemon/orchestrator/screen_notes.h"
#include "recording/codex/codex_rollout_readings.h"

namespace drav {

class RegistryCodexReadingAccounts final : public ICodexReadingAccounts {
 public:
  // Without a store no rollout gets readings.
  explicit RegistryCodexReadingAccounts(std::optional<AccountStore> store) : store_(std::move(store)) {}

  std::optional<CodexReadingAccount> ForRollout(const std::string& rollout_path,
                                                const std::string& home) const override;
  bool TryRecord(const std::string& account_id, const std::vector<ReadingObservation>& observations) override;

 private:
  std::optional<AccountStore> store_;
};

// A notice on screen is a limit signal naming no limit, seen at that
// moment: not fresh, no windows, no plan, no credits.
class ReadingSinkLimits final : public IAccountLimitSink {
 public:
  explicit ReadingSinkLimits(AccountReadingSink& sink) : sink_(sink) {}
  void PostLimitShown(const std::optional<std::string>& account,
                      std::chrono::system_clock::time_point produced_at) override;
  static ReadingObservation NoticeObservation(std::chrono::system_clock::time_point produced_at);

 private:
  AccountReadingSink& sink_;
};

}  // namespace drav
