#pragma once

// The owner's launch-consent policy, kept in consent.json in the daemon's
// state directory (0700; the file 0600, replaced whole on every write). The
// file is read once, at construction; afterwards only the store's own writes
// change what is in force. A missing file leaves the daemon on the
// upgrade-safe policy (allow, 45 s, no rules); a file that exists but cannot
// be read fails closed (prompt, 45 s, no rules). Neither is a reason not to
// start. The bytes of an unusable file are set aside as
// "consent.json.quarantined-<ticks>" before anything is written over them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/fs/atomic_write.h"
#include "core/json/json.h"
#include "core/logging/log.h"
#include "daemon/control/launch_consent_ipc.h"

namespace drav {

enum class LaunchConsentReason {
  kConsentPersistFailed,
  kConsentUnreadable,
  kInvalidConsentRule,
};
constexpr std::string_view ReasonText(LaunchConsentReason reason) {
  switch (reason) {
    case LaunchConsentReason::kConsentPersistFailed:
      return "consent_persist_failed";
    case LaunchConsentReason::kConsentUnreadable:
      return "consent_unreadable";
    case LaunchConsentReason::kInvalidConsentRule:
      return "invalid_consent_rule";
  }
  return {};
}

// One element of the file's "rules", the fields of a rule one to one.
struct LaunchConsentRuleDoc {
  std::optional<std::string> action;
  std::optional<std::string> requester;
  std::optional<std::string> kind;
  std::optional<std::string> repo;
  std::optional<std::string> vendor;

  bool operator==(const LaunchConsentRuleDoc&) const = default;
  static constexpr auto kJson = json::Record(
      "LaunchConsentRuleDoc", json::Member("action", &LaunchConsentRuleDoc::action),
      json::Member("requester", &LaunchConsentRuleDoc::requester), json::Member("kind", &LaunchConsentRuleDoc::kind),
      json::Member("repo", &LaunchConsentRuleDoc::repo), json::Member("vendor", &LaunchConsentRuleDoc::vendor));
};

// The content of consent.json.
struct LaunchConsentPolicyDoc {
  std::optional<std::string> default_verdict;  // "allow", "deny" or "prompt"
  std::optional<int32_t> prompt_timeout_seconds;
  std::optional<std::vector<LaunchConsentRuleDoc>> rules;
  // "operator" (the owner, through the control socket) or "seed" (the boot
  // seed); absent in files that neither wrote.
  std::optional<std::string> default_source;
  std::optional<std::string> steering;  // "on" or "off"; absent is off

  bool operator==(const LaunchConsentPolicyDoc&) const = default;
  static constexpr auto kJson = json::Record(
      "LaunchConsentPolicyDoc", json::Member("default", &LaunchConsentPolicyDoc::default_verdict),
      json::Member("prompt_timeout_seconds", &LaunchConsentPolicyDoc::prompt_timeout_seconds),
      json::Member("rules", &LaunchConsentPolicyDoc::rules),
      json::Member("default_source", &LaunchConsentPolicyDoc::default_source),
      json::Member("steering", &LaunchConsentPolicyDoc::steering));
};

class LaunchConsentStore final : public ILaunchConsentStore {
 public:
  static constexpr int32_t kMinPromptTimeoutSeconds = 5;
  static constexpr int32_t kMaxPromptTimeoutSeconds = 300;
  static constexpr const char* kFileName = "consent.json";

  enum class SeedOutcome : int32_t {
    kSeeded = 0,
    kRespected = 1,
    kRewritten = 2,
    kQuarantined = 3,
    kRefusedInvalidDirective = 4,
    kRefusedUnwritable = 5,
  };
  struct SeedResult {
    SeedOutcome outcome = SeedOutcome::kRespected;
    std::optional<std::string> refusal_token;  // "consent_seed_invalid" or "consent_seed_unwritable"

    bool operator==(const SeedResult&) const = default;
  };

  // Creates the state directory (0700) and reads the file. The file is
  // replaced through `writes`, which outlives the store.
  LaunchConsentStore(std::string state_directory, Logger logger, AtomicWriteCalls& writes,
                     const Clock& clock = SystemClock());

  LaunchConsentPolicy Current() const override { return current_; }
  // Checks each rule's action, then its kind; clamps the timeout; writes the
  // file with the default marked as the owner's, keeping the steering switch.
  Result<void> TryReplace(const LaunchConsentPolicy& policy) override;

  // The terminal-steering switch kept in the same file.
  bool SteeringOn() const;
  Result<void> TrySetSteering(bool on);

  // At boot, when the tool that starts the daemon asks for it: turns an
  // allow that nobody chose into "prompt" and sets aside a file that cannot
  // be used. Only the directive "prompt" is accepted.
  SeedResult BootSeed(std::optional<std::string_view> directive);

  const std::string& Path() const { return path_; }

  // The policy of a file that exists but cannot be read: every launch is
  // prompted, with the default time-out.
  static LaunchConsentPolicy FailClosed() {
    return {LaunchConsentDefault::kPrompt, LaunchConsentPolicy::kDefaultPromptTimeoutSeconds, {}};
  }

  // The policy a document stands for: unknown defaults are allow, rules with
  // another action are dropped, the timeout clamped (45 s when absent).
  static LaunchConsentPolicy ToPolicy(const LaunchConsentPolicyDoc& doc);
  // None for text that is no readable document (null, a null rule).
  static std::optional<LaunchConsentPolicyDoc> Parse(std::string_view text);
  static std::string Serialize(const LaunchConsentPolicyDoc& doc);

 private:
  enum class FileRead { kMissing, kRead, kUnparseable };
  struct ReadOutcome {
    FileRead state = FileRead::kMissing;
    std::optional<LaunchConsentPolicyDoc> doc;
  };
  Result<ReadOutcome> ReadFile() const;
  Result<void> Persist(const LaunchConsentPolicyDoc& doc);
  Result<std::string> Quarantine();
  // Before a write over a file no document was held for: a file that cannot
  // be read is moved to its quarantine name first.
  Result<void> SetAsideUnusableFile();

  const std::string directory_;
  const std::string path_;
  const Logger logger_;
  AtomicWriteCalls& writes_;
  const Clock& clock_;
  LaunchConsentPolicy current_;
  // The last document read or written; none when there was no usable file.
  std::optional<LaunchConsentPolicyDoc> held_;
};

}  // namespace drav
