/*
 * Decides whether our hooks may run as Codex lists them, and ties that answer to the configuration
 * files it was seen under. ParseHooksList flattens the app-server's answer into entries, and
 * Classify turns these into one of four decisions, building the override text when trust can be
 * seeded. ReadAsync joins the steps for a live connection and reduces the decision to trusted or
 * untrusted, but only while the fingerprint still equals the caller's.
 */
#include "core/harness/codex/codex_hook_trust.h"

#include <cstdint>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/sha256_hex.h"
#include "core/fs/shared_read.h"
#include "core/harness/codex/codex_hooks.h"
#include "core/harness/codex/codex_toml.h"
#include "core/json/element_access.h"
#include "core/json/writer.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// An absent member and an empty one look the same afterwards.
std::string StringOr(const json::JsonElement& hook, std::string_view name) {
  return json::StringMemberOf(hook, name).value_or(std::string());
}

// False when the file exists but cannot be read.
bool AddFile(Sha256Stream& hash, const std::string& path) {
  Result<std::string> bytes = SharedFileText::ReadAllBytesShared(path);
  if (!bytes) {
    if (!bytes.error().Is(ErrorReason::kNotFound)) return false;
    // The explicit length is needed: as a C string this literal would be empty and add nothing to
    // the hash.
    hash.Update(std::string_view("\x00", 1));
    return true;
  }
  char header[9];
  header[0] = 0x01;
  uint64_t length = bytes->size();
  // A length of 300 (0x12C) is written as 2C 01 and six zero bytes. The length keeps the two files
  // apart: moving bytes from the end of one to the start of the other changes the digest.
  for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  hash.Update(std::string_view(header, sizeof(header)));
  hash.Update(*bytes);
  return true;
}

}  // namespace

const std::vector<std::string>& CodexHookTrust::RequiredEvents() {
  static const std::vector<std::string> events = {"SessionStart", "Stop", "PermissionRequest"};
  return events;
}

std::vector<CodexHookEntry> CodexHookTrust::ParseHooksList(const json::JsonElement& result) {
  std::vector<CodexHookEntry> entries;
  const std::optional<json::JsonElement> data = json::MemberOf(result, "data");
  if (!data) return entries;
  for (const json::JsonElement& directory : json::ArrayOf(*data).value_or(std::vector<json::JsonElement>())) {
    const std::optional<json::JsonElement> hooks = json::MemberOf(directory, "hooks");
    if (!hooks) continue;
    for (const json::JsonElement& hook : json::ArrayOf(*hooks).value_or(std::vector<json::JsonElement>())) {
      entries.push_back(CodexHookEntry{StringOr(hook, "key"), StringOr(hook, "eventName"), StringOr(hook, "command"),
                                       json::StringMemberOf(hook, "currentHash"), StringOr(hook, "trustStatus")});
    }
  }
  return entries;
}

CodexHookTrustDecision::Case CodexHookTrust::Classify(const std::vector<CodexHookEntry>& entries,
                                                      const std::optional<std::string>& own_cli) {
  // These pointers refer into `entries`, which outlives them; what is returned holds copies.
  std::vector<const CodexHookEntry*> ours;
  for (const CodexHookEntry& entry : entries) {
    if (CodexHooksParser::IsOwnHookCommand(entry.command, own_cli)) ours.push_back(&entry);
  }
  std::vector<std::string> missing;
  // Presence is settled before trust, since seeding cannot supply a hook that is not listed. Case
  // is ignored, so "sessionStart" satisfies "SessionStart".
  for (const std::string& event : RequiredEvents()) {
    bool present = false;
    for (const CodexHookEntry* entry : ours) present = present || EqualsIgnoreAsciiCase(entry->event_name, event);
    if (!present) missing.push_back(event);
  }
  if (!missing.empty()) return CodexHookTrustDecision::MissingRequiredHooks{std::move(missing)};

  std::vector<CodexHookEntry> untrusted;
  // Every hook of ours must be trusted, also a duplicate or one for an event that is not required.
  for (const CodexHookEntry* entry : ours) {
    if (entry->trust_status != kTrusted) untrusted.push_back(*entry);
  }
  if (untrusted.empty()) return CodexHookTrustDecision::Proceed{};
  std::vector<std::string> unseedable;
  for (const CodexHookEntry& entry : untrusted) {
    // The override needs a hash for each key, so a single entry without one rules out seeding for
    // all of them.
    if (!entry.current_hash || entry.current_hash->empty()) unseedable.push_back(entry.key);
  }
  if (!unseedable.empty()) return CodexHookTrustDecision::Unseedable{std::move(unseedable)};
  return CodexHookTrustDecision::SeedAndRestart{BuildStateOverride(untrusted)};
}

std::string CodexHookTrust::BuildStateOverride(const std::vector<CodexHookEntry>& entries) {
  std::string text = "hooks.state={";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ",";
    text += CodexToml::Quote(entries[i].key);
    text += "={trusted_hash=";
    text += CodexToml::Quote(entries[i].current_hash.value_or(std::string()));
    text += "}";
  }
  text += "}";
  return text;
}

std::optional<std::string> CodexTrustFingerprint::Of(const CodexPaths& paths) {
  Sha256Stream hash;
  // The order is part of the fingerprint; swapping the files would change every value.
  if (!AddFile(hash, paths.UserHooksJson()) || !AddFile(hash, paths.ConfigToml())) return std::nullopt;
  return hash.FinishHex();
}

asio::awaitable<Result<std::optional<HookTrustObservation>>> CodexHookTrustProbe::ReadAsync(
    CodexAppServerRpc& rpc, std::optional<std::string> cwd, const CodexPaths& paths,
    std::string expected_fingerprint, std::optional<std::string> own_cli) {
  if (!cwd) co_return std::nullopt;
  // The writer callback refers to `cwd` in the coroutine's frame, which stays alive across the
  // await. `rpc` and `paths` are the caller's and must outlive the coroutine.
  const CodexAppServerRpc::MemberWriter params = [&](json::Writer& writer) {
    writer.Name("cwds");
    writer.BeginArray();
    writer.String(*cwd);
    writer.EndArray();
  };
  Result<json::JsonElement> result = co_await rpc.RequestAsync("hooks/list", params);
  if (!result) {
    if (result.error().Is(CodexRpcCallReason::kCallFailed)) co_return std::nullopt;
    co_return result.error();
  }
  const std::optional<json::JsonElement> data = json::MemberOf(*result, "data");
  if (!data || data->kind() != json::JsonElement::Kind::kArray) co_return std::nullopt;
  // Computed only after the answer arrived; computed before the request, it would miss an edit
  // made while Codex was answering.
  const std::optional<std::string> fingerprint = CodexTrustFingerprint::Of(paths);
  if (!fingerprint || *fingerprint != expected_fingerprint) co_return std::nullopt;
  const CodexHookTrustDecision::Case decision = CodexHookTrust::Classify(CodexHookTrust::ParseHooksList(*result), own_cli);
  // Missing hooks, seedable hooks and unseedable hooks all count as untrusted here.
  const bool trusted = std::holds_alternative<CodexHookTrustDecision::Proceed>(decision);
  co_return HookTrustObservation{trusted ? "trusted" : "untrusted", *fingerprint};
}

}  // namespace drav
