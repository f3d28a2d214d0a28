#pragma once

// A vendor account registry with at most one registered Codex account, whose
// home is a folder given by the test; it keeps every recording it was asked
// for and can refuse them.

#include <optional>
#include <string>
#include <vector>

#include "recording/codex/codex_rollout_readings.h"

namespace drav::testing_support {

class FakeCodexAccounts final : public ICodexReadingAccounts {
 public:
  std::optional<CodexReadingAccount> ForRollout(const std::string& rollout_path, const std::string&) const override {
    if (!account || !rollout_path.starts_with(account_home + "/")) return std::nullopt;
    return account;
  }
  bool TryRecord(const std::string& account_id, const std::vector<ReadingObservation>& observations) override {
    recorded.push_back({account_id, observations});
    return !refuses;
  }
  struct Recorded {
    std::string account_id;
    std::vector<ReadingObservation> observations;
  };
  std::optional<CodexReadingAccount> account;
  std::string account_home;
  bool refuses = false;
  std::vector<Recorded> recorded;
};

}  // namespace drav::testing_support
