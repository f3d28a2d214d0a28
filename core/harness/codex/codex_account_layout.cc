#include "core/harness/codex/codex_account_layout.h"

#include "core/harness/codex/codex_hook_trust.h"
#include "core/harness/codex/codex_hooks.h"
#include "core/harness/codex/codex_paths.h"

namespace drav {

namespace {

RecordingState HooksState(const CodexPaths& paths) {
  const std::string hooks = paths.UserHooksJson();
  if (AccountFiles::IsMalformed(hooks) || CodexHooksInstaller::StartsWithByteOrderMark(hooks)) {
    return RecordingState::kBroken;
  }
  return CodexHooksInstaller::ReferencesDravHook(hooks) ? RecordingState::kInstalled : RecordingState::kNotWired;
}

}  // namespace

RecordingState CodexAccountLayout::State(const VendorAccount& account, const std::string& home) const {
  const CodexPaths paths(home, account.directory);
  const RecordingState state = HooksState(paths);
  if (state == RecordingState::kInstalled && account.hook_trust == "trusted" && account.hook_trust_fingerprint &&
      CodexTrustFingerprint::Of(paths) == account.hook_trust_fingerprint) {
    return RecordingState::kRecording;
  }
  return state;
}

std::vector<std::string> CodexAccountLayout::WiringFiles(const VendorAccount& account, const std::string& home) const {
  const CodexPaths paths = CodexPaths::OfAccount(home, account.directory);
  return {paths.UserHooksJson(), paths.ConfigToml()};
}

std::optional<std::string> CodexAccountLayout::SessionsDirectory(const VendorAccount& account,
                                                                 const std::string& home) const {
  return CodexPaths::OfAccount(home, account.directory).Sessions();
}

}  // namespace drav
