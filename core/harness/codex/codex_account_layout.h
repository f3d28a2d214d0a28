#pragma once

// A Codex account is a Codex home: the tool records it through its hook in
// the home's hooks.json, which counts only once Codex trusts the hook under
// the configuration as it now stands. The home keeps the rollouts (whose
// lines carry the account's rate limits) under "sessions", and Codex caches
// the account's model catalog in it.

#include "core/harness/account_layout.h"

namespace drav {

class CodexAccountLayout final : public IAccountLayout {
 public:
  // Broken for a malformed hooks.json or one that starts with a byte-order
  // mark; installed while it references our hook, and recording only while
  // the hook trust last observed is "trusted" under the configuration's
  // current fingerprint.
  RecordingState State(const VendorAccount& account, const std::string& home) const override;
  // hooks.json and config.toml: an edit of either changes the trust
  // fingerprint, which only a new probe observes again.
  std::vector<std::string> WiringFiles(const VendorAccount& account, const std::string& home) const override;
  // The home's "sessions" folder.
  std::optional<std::string> SessionsDirectory(const VendorAccount& account, const std::string& home) const override;
  constexpr bool KeepsModelCatalog() const override { return true; }
};
inline constexpr CodexAccountLayout kCodexAccountLayout{};

}  // namespace drav
