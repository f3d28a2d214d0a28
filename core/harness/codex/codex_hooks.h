#pragma once

// Recognising our hook in Codex's hooks.json. The name-based tests answer
// whether a file, a hook group or a command looks like ours (the wiring
// signal, an account's recording state); trust decisions use
// IsOwnHookCommand alone, which accepts only the exact installed command.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/values.h"

namespace drav {

struct CodexHooksInstaller {
  // Some event of the file has a group that runs our hook.
  static bool ReferencesDravHook(const std::string& hooks_path);
  // The file begins with the UTF-8 byte-order mark.
  static bool StartsWithByteOrderMark(const std::string& path);
};

struct CodexHooksParser {
  // A group object whose "hooks" array has a handler whose "command" is
  // ours.
  static bool EntryReferencesBrindavalCodexHook(const json::JsonElement& group);
  // "<…/>drav hook --codex", or the older "<…/>drav codex-hook" (also under
  // the former name), nothing more; names are case-sensitive.
  static bool IsBrindavalCodexHookCommand(std::optional<std::string_view> command);
  // The word after its last "/" or "\".
  static std::string_view ExecutableName(std::string_view word);
  // Every listed event has a group that runs our hook.
  static bool HasBrindavalHooksFor(const json::JsonElement& root, const std::vector<std::string>& events);
  // Exactly the command we install: "drav hook --codex", or the absolute
  // path of our own command-line program (`own_cli`, a resolved path)
  // followed by "hook --codex". No name-only match, wrapper or extra word.
  static bool IsOwnHookCommand(std::string_view command, const std::optional<std::string>& own_cli);
};

}  // namespace drav
