#pragma once

// Whether Codex will run our hooks. Codex's app-server lists every
// configured hook with its trust status ("hooks/list"); a launch needs our
// SessionStart, Stop and PermissionRequest hooks present and trusted, and
// can seed the trust of ours that have a current hash through a
// configuration override. Only the exact command we install counts as ours,
// so a look-alike hook from a cloned repository is never seeded.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/harness/codex/codex_app_server_rpc.h"
#include "core/harness/codex/codex_paths.h"
#include "core/json/values.h"

namespace drav {

enum class CodexHookTrustReason {
  // The tool's required Codex hooks are not installed (a launch's check of
  // its hook files, or the app-server's own hook list); the orchestrator's
  // launch path recognises it.
  kCodexHooksNotInstalled,
};
constexpr std::string_view ReasonText(CodexHookTrustReason reason) {
  switch (reason) {
    case CodexHookTrustReason::kCodexHooksNotInstalled:
      return "codex_hooks_not_installed";
  }
  return {};
}

struct CodexHookEntry {
  std::string key;
  std::string event_name;
  std::string command;
  std::optional<std::string> current_hash;
  std::string trust_status;
  bool operator==(const CodexHookEntry&) const = default;
};

struct CodexHookTrustDecision {
  struct Proceed {
    bool operator==(const Proceed&) const = default;
  };
  struct SeedAndRestart {
    std::string state_override;
    bool operator==(const SeedAndRestart&) const = default;
  };
  struct MissingRequiredHooks {
    std::vector<std::string> missing_events;
    bool operator==(const MissingRequiredHooks&) const = default;
  };
  struct Unseedable {
    std::vector<std::string> keys;
    bool operator==(const Unseedable&) const = default;
  };
  using Case = std::variant<Proceed, SeedAndRestart, MissingRequiredHooks, Unseedable>;
};

// The trust of our hooks in one account's Codex home, and the fingerprint
// of that home's hook configuration it was seen under.
struct HookTrustObservation {
  std::string trust;  // "trusted" or "untrusted"
  std::string fingerprint;
  bool operator==(const HookTrustObservation&) const = default;
};

struct CodexHookTrust {
  static constexpr std::string_view kTrusted = "trusted";
  // In the order a missing list names them.
  static const std::vector<std::string>& RequiredEvents();

  // Every hook object of every element of `data`, in order; a member that
  // is not a string counts as absent. Empty when `data` is not an array.
  static std::vector<CodexHookEntry> ParseHooksList(const json::JsonElement& result);
  // Our hooks are those whose command is exactly ours
  // (CodexHooksParser::IsOwnHookCommand with `own_cli`).
  static CodexHookTrustDecision::Case Classify(const std::vector<CodexHookEntry>& entries,
                                               const std::optional<std::string>& own_cli);
  // hooks.state={"K"={trusted_hash="H"},...}, keys and hashes quoted as TOML.
  static std::string BuildStateOverride(const std::vector<CodexHookEntry>& entries);
};

struct CodexTrustFingerprint {
  // SHA-256 over hooks.json then config.toml: 0x01, the length as a
  // little-endian u64 and the bytes for a file, 0x00 for a missing one.
  // None when a file cannot be read for another reason.
  static std::optional<std::string> Of(const CodexPaths& paths);
};

struct CodexHookTrustProbe {
  // Asks "hooks/list" for `cwd` on an initialised connection. None without a
  // cwd, for an error answer or an answer without a `data` array, and when
  // the home's fingerprint is no longer `expected_fingerprint` (the
  // configuration changed while the child ran). Other failures reach the
  // caller.
  static boost::asio::awaitable<Result<std::optional<HookTrustObservation>>> ReadAsync(
      CodexAppServerRpc& rpc, std::optional<std::string> cwd, const CodexPaths& paths,
      std::string expected_fingerprint, std::optional<std::string> own_cli);
};

}  // namespace drav
