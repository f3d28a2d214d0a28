#pragma once

// Recognising our hooks in the files of the eight hook-recorded vendors.
// Each vendor runs "drav hook --<vendor>" on its lifecycle events; these
// tests only read the vendor's file and say whether our entries (or the
// install marker beside the file) are there. No test looks for particular
// event names, and none throws: a missing, unreadable or malformed file
// counts as not installed.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/fs/toml_config_file.h"
#include "core/json/values.h"

namespace drav {

struct MuseHooksParser {
  // The events of the root's "hooks" object that hold an entry of ours.
  static std::set<std::string> InstalledEvents(const json::JsonElement& root);
  // A group whose "hooks" array holds a command of ours, or a command
  // object of ours itself.
  static bool EntryReferencesBrindavalMuseHook(const json::JsonElement& element);
  static bool IsBrindavalMuseHook(const json::JsonElement& element);
  static std::optional<std::string> CommandOf(const json::JsonElement& node);
  // Split at white space, three or four words: <…/>drav[.exe] hook --muse
  // [--no-update-check]. Split, never parsed as shell text.
  static bool IsBrindavalMuseHookCommand(std::optional<std::string_view> command);
};

struct MuseHooksInstaller {
  // None when the file is missing, unreadable or not a JSON object.
  static std::optional<std::set<std::string>> ReadInstalledEvents(const std::string& settings_path);
  // Some event holds our hook; with no readable file, the marker beside it.
  static bool IsInstalled(const std::string& settings_path);
  // Some event holds our hook (the marker never counts).
  static bool IsWired(const std::string& settings_path);
};

struct MistralVibeHooksParser {
  // The document's "hooks" array of tables; an empty one otherwise.
  static TomlValue::array_type HooksArray(const TomlValue& document);
  static bool EntryReferencesBrindavalVibeHook(const TomlValue& table);
  // Exactly three words: <…/>drav[.exe] hook --mistral-vibe.
  static bool IsBrindavalVibeHookCommand(std::string_view command);
  // The word after its last '/' or '\'.
  static std::string_view ExecutableName(std::string_view word);
};

struct MistralVibeHooksInstaller {
  static bool IsInstalled(const std::string& hooks_toml_path);
};

struct KiroHooksParser {
  // "command", "bash" or "powershell" contains "drav hook --kiro".
  static bool EntryReferencesBrindavalKiroHook(const json::JsonElement& element);
};
struct KiroHooksInstaller {
  static bool IsInstalled(const std::string& agent_path);
};

struct GrokHooksInstaller {
  // Some event value's compact JSON text contains "drav hook --grok"; no
  // marker is consulted.
  static bool IsInstalled(const std::string& hooks_path);
};

struct GeminiHooksParser {
  static bool EntryReferencesBrindavalGeminiHook(const json::JsonElement& element);
  // A string containing "drav hook --gemini" or "brindavel hook --gemini".
  static bool CommandReferencesDrav(const json::JsonElement& node);
};
struct GeminiHooksInstaller {
  static bool IsInstalled(const std::string& settings_path);
};

struct CursorHooksParser {
  static bool EntryReferencesBrindavalCursorHook(const json::JsonElement& element);
};
struct CursorHooksInstaller {
  static bool IsInstalled(const std::string& hooks_path);
};

struct CopilotHooksParser {
  // "command", "bash" or "powershell" runs our program: the text before the
  // first " hook --copilot" (not at the start), unquoted, is "drav" or an
  // absolute path to drav[.exe].
  static bool EntryReferencesBrindavalCopilotHook(const json::JsonElement& element);
  static bool CommandRunsDrav(std::string_view command);
};
struct CopilotHooksInstaller {
  static bool IsInstalled(const std::string& hooks_path);
};

struct AntigravityHooks {
  // Our plug-in's block: an event array whose element (or an item of its
  // "hooks" array) has a command of ours.
  static bool BlockReferencesDrav(const json::JsonElement& block);
  // A string containing "drav hook --antigravity" or "brindavel hook
  // --antigravity".
  static bool CommandReferencesDrav(const json::JsonElement& node);
  // The marker, else the root's "drav" block.
  static bool IsInstalled(const std::string& hooks_path);
};

}  // namespace drav
