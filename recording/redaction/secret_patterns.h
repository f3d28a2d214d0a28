#pragma once

// One set of the secret pattern families: the key-name family for property
// names and the nineteen value families, applied in a fixed order, each only
// to a text that holds its trigger. Two sets exist, made on first use: the
// main set (match time-out 100 ms) and the out-of-process set (30 s) for
// retries of lines that ran out of time. Immutable and shared by all
// threads. Every operation but CanMatch checks the line's budget before a
// pattern runs (once the family's trigger holds, so that a text no trigger
// lets through reads no clock) and may throw RedactionBudgetExceededError or
// MatchTimeoutError.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "recording/redaction/patterns/pattern_engine.h"
#include "recording/redaction/redaction_budget.h"

namespace drav {

enum class SecretFamily : uint8_t {
  kKeyName,
  kPemBlock,
  kAwsUniqueId,
  kVendorToken,
  kAuthHeader,
  kUrlQuerySecret,
  kUrlUserinfo,
  kJsonKeySecret,
  kEnvVarSecret,
  kYamlStyleSecret,
  kLabeledSecret,
  kConnectionStringPwd,
  kCommandPassword,
  kAwsCredentialsFile,
  kSpacedAssignmentSecret,
  kNetrcPassword,
  kPgpassPassword,
  kLongOptionSecret,
  kProgramOptionSecret,
  kConfigSecret,
};
inline constexpr size_t kSecretFamilyCount = 20;

struct VendorTokenHit {
  size_t position = 0;
  size_t length = 0;
};

class SecretPatterns {
 public:
  static constexpr std::chrono::milliseconds kMainTimeout{100};
  static constexpr std::chrono::milliseconds kOutOfProcessTimeout{30'000};

  static const SecretPatterns& Main();
  static const SecretPatterns& OutOfProcess();

  explicit SecretPatterns(std::chrono::milliseconds timeout);
  ~SecretPatterns();
  SecretPatterns(const SecretPatterns&) = delete;
  SecretPatterns& operator=(const SecretPatterns&) = delete;

  const SecretPattern& Family(SecretFamily family) const { return *families_[static_cast<size_t>(family)]; }
  // The replacement template of a value family.
  static std::u16string_view Template(SecretFamily family);

  // The replacement for one string value, or nothing when it stays.
  // `secret`: the value sits under a secret-looking name or in a secret container.
  std::optional<std::u16string> Redact(Text16 value, bool secret, const RedactionBudget& budget) const;
  // The text after all nineteen value families, in order.
  std::u16string RedactSecrets(Text16 text, const RedactionBudget& budget) const;
  bool AnyPatternMatches(Text16 text, const RedactionBudget& budget) const;
  // Whether a property name is itself a secret (13 units or more).
  bool IsSecretItself(Text16 name, const RedactionBudget& budget) const;
  bool Matches(SecretFamily family, Text16 text, const RedactionBudget& budget) const;
  // False when nothing matched (`out` untouched).
  bool Replace(SecretFamily family, Text16 text, std::u16string_view replacement, const RedactionBudget& budget,
               std::u16string& out) const;
  // The family's trigger.
  static bool CanMatch(SecretFamily family, Text16 text);
  std::optional<VendorTokenHit> NextVendorToken(Text16 text, size_t start, const RedactionBudget& budget) const;
  bool ReplaceVendorTokens(Text16 text, std::u16string_view replacement, const RedactionBudget& budget,
                           std::u16string& out) const;

  // The first position at or after `from` where a vendor prefix begins, or npos.
  static size_t NextVendorPrefix(Text16 text, size_t from);

 private:
  std::array<std::unique_ptr<SecretPattern>, kSecretFamilyCount> families_;
};

}  // namespace drav
