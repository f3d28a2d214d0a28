#pragma once

// The twelve agent vendors the daemon can host, and the names each is known
// by: its vendor id on the wire, its program, and the variables that
// override that program and its model.

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace drav {

// Numbered 0 to 11 in this order everywhere (the registry, the offer ledger,
// the override tables).
enum class HarnessId {
  kClaude = 0,
  kCodex,
  kCursor,
  kCopilot,
  kGemini,
  kKiro,
  kPi,
  kOpenCode,
  kAntigravity,
  kMistralVibe,
  kGrok,
  kMuse,
};

inline constexpr int kHarnessCount = 12;

struct HarnessNameRow {
  HarnessId id;
  std::string_view enum_name;  // the enumeration member's own name
  std::string_view vendor_id;
  // The program the daemon's configuration starts unless overridden.
  std::string_view default_program;
  // The vendor's own program name, as the harness looks for it.
  std::string_view cli_binary;
  std::string_view path_env_var;
  std::string_view model_env_var;  // empty: the vendor takes no model override
};

inline constexpr std::array<HarnessNameRow, kHarnessCount> kHarnessNameRows{{
    {HarnessId::kClaude, "Claude", "claude", "claude", "claude", "DRAV_CLAUDE_PATH", ""},
    {HarnessId::kCodex, "Codex", "codex", "codex", "codex", "DRAV_CODEX_PATH", ""},
    {HarnessId::kCursor, "Cursor", "cursor", "cursor-agent", "cursor-agent", "DRAV_CURSOR_PATH", "DRAV_CURSOR_MODEL"},
    {HarnessId::kCopilot, "Copilot", "copilot", "copilot", "copilot", "DRAV_COPILOT_PATH", ""},
    {HarnessId::kGemini, "Gemini", "gemini", "gemini", "gemini", "DRAV_GEMINI_PATH", ""},
    {HarnessId::kKiro, "Kiro", "kiro", "kiro-cli", "kiro-cli", "DRAV_KIRO_PATH", "DRAV_KIRO_MODEL"},
    {HarnessId::kPi, "Pi", "pi", "pi", "pi", "DRAV_PI_PATH", "DRAV_PI_MODEL"},
    {HarnessId::kOpenCode, "OpenCode", "opencode", "opencode", "opencode", "DRAV_OPENCODE_PATH", "DRAV_OPENCODE_MODEL"},
    {HarnessId::kAntigravity, "Antigravity", "antigravity", "agy", "agy", "DRAV_ANTIGRAVITY_PATH", "DRAV_ANTIGRAVITY_MODEL"},
    {HarnessId::kMistralVibe, "MistralVibe", "mistral-vibe", "vibe-acp", "vibe", "DRAV_MISTRAL_VIBE_PATH", ""},
    {HarnessId::kGrok, "Grok", "grok", "grok", "grok", "DRAV_GROK_PATH", ""},
    {HarnessId::kMuse, "Muse", "muse", "muse", "muse", "DRAV_MUSE_PATH", "DRAV_MUSE_MODEL"},
}};

// The row of a harness; std::out_of_range for a number outside the twelve.
inline const HarnessNameRow& HarnessRow(HarnessId id) {
  const int index = static_cast<int>(id);
  if (index < 0 || index >= kHarnessCount) {
    throw std::out_of_range("harness number out of range: " + std::to_string(index));
  }
  return kHarnessNameRows[static_cast<size_t>(index)];
}

struct HarnessNames {
  static std::string_view VendorId(HarnessId id) { return HarnessRow(id).vendor_id; }
  // Exact match; none for an unknown vendor id.
  static std::optional<HarnessId> From(std::string_view vendor_id) {
    for (const HarnessNameRow& row : kHarnessNameRows) {
      if (row.vendor_id == vendor_id) return row.id;
    }
    return std::nullopt;
  }
};

struct HarnessOverrides {
  static std::string_view PathEnvVar(HarnessId id) { return HarnessRow(id).path_env_var; }
  // None for the six vendors without a model override.
  static std::optional<std::string_view> ModelEnvVar(HarnessId id) {
    const std::string_view name = HarnessRow(id).model_env_var;
    if (name.empty()) return std::nullopt;
    return name;
  }
};

}  // namespace drav
