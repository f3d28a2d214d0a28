#pragma once

// The rate-limit snapshots Codex writes into a rollout ("token_count"
// events), turned into usage readings of the registered Codex account whose
// home holds the rollout, so that the account's limit windows follow the
// session while it is recorded. Failures lose a batch's readings and nothing
// else; the next snapshot carries the current limits again.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/harness/codex/codex_rate_limits.h"
#include "core/recording/raw_line_observer.h"

namespace drav {

// A registered Codex account as the readings need it.
struct CodexReadingAccount {
  std::string id;
  // Readings produced before this time belong to an earlier login.
  std::optional<json::DateTimeOffset> observations_from;
  bool operator==(const CodexReadingAccount&) const = default;
};

// The vendor accounts' registry and reading store, as far as the readings
// use them.
class ICodexReadingAccounts {
 public:
  virtual ~ICodexReadingAccounts() = default;
  // The registered Codex account whose home holds the rollout; none without
  // a readable registry or such an account.
  virtual std::optional<CodexReadingAccount> ForRollout(const std::string& rollout_path,
                                                        const std::string& home) const = 0;
  // Folds the observations, in order, into the account's reading; false
  // when the store refused (a busy lock, the account gone).
  virtual bool TryRecord(const std::string& account_id, const std::vector<ReadingObservation>& observations) = 0;
};

class CodexRolloutReadings final : public IRawLineObserver {
 public:
  // None when the rollout belongs to no registered account. `accounts`
  // outlives the readings.
  static std::optional<CodexRolloutReadings> For(ICodexReadingAccounts& accounts, const std::string& rollout_path,
                                                 const std::string& home);

  // One drained batch: its readings produced at or after the account's
  // `observations_from`, recorded together; a batch without any touches
  // nothing.
  void Observe(const std::vector<std::string_view>& lines) const override;

  // The reading of one rollout line: an "event_msg" whose payload is a
  // "token_count" with a "rate_limits" object and a root "timestamp" (UTC
  // when it has no offset). Lines without "token_count" are not parsed.
  static std::optional<ReadingObservation> Parse(std::string_view line);

 private:
  CodexRolloutReadings(ICodexReadingAccounts& accounts, CodexReadingAccount account)
      : accounts_(&accounts), account_(std::move(account)) {}

  ICodexReadingAccounts* accounts_;
  CodexReadingAccount account_;
};

}  // namespace drav
