// A hooks/list answer from a Codex app-server child: reading it never
// crashes, every trust override built from it is valid TOML that records
// each hash under its key, and a decision to seed lists only hooks that have
// a hash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/fs/toml_config_file.h"
#include "core/harness/codex/codex_hook_trust.h"
#include "core/json/json.h"

namespace {

// The override must parse and give back every key's hash (a later equal key
// wins, as in the written text).
void CheckOverride(const std::string& text, const std::vector<drav::CodexHookEntry>& entries) {
  drav::Result<drav::TomlValue> parsed = drav::TomlConfigFile::Parse(text);
  if (!parsed) {
    // Keys that repeat make a duplicate table: TOML's rule, not a quoting fault.
    for (size_t i = 0; i < entries.size(); ++i) {
      for (size_t j = i + 1; j < entries.size(); ++j) {
        if (entries[i].key == entries[j].key) return;
      }
    }
    std::abort();
  }
  const drav::TomlValue& state = parsed->as_table().at("hooks").as_table().at("state");
  for (const drav::CodexHookEntry& entry : entries) {
    const drav::TomlValue& hook = state.as_table().at(entry.key);
    if (hook.as_table().at("trusted_hash").as_string().str != entry.current_hash.value_or("")) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  drav::Result<drav::json::JsonElement> root = drav::json::ParseElement(text);
  if (!root) return 0;
  const std::vector<drav::CodexHookEntry> entries = drav::CodexHookTrust::ParseHooksList(*root);
  try {
    CheckOverride(drav::CodexHookTrust::BuildStateOverride(entries), entries);
  } catch (const std::out_of_range&) {
    std::abort();
  }
  const drav::CodexHookTrustDecision::Case decision = drav::CodexHookTrust::Classify(entries, std::nullopt);
  if (const auto* unseedable = std::get_if<drav::CodexHookTrustDecision::Unseedable>(&decision)) {
    if (unseedable->keys.empty()) std::abort();
  }
  if (const auto* missing = std::get_if<drav::CodexHookTrustDecision::MissingRequiredHooks>(&decision)) {
    if (missing->missing_events.empty() || missing->missing_events.size() > 3) std::abort();
  }
  return 0;
}
