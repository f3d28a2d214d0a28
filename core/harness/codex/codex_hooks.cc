/*
 * Recognises our hooks in a Codex hooks.json at two levels of strictness. The installer's file
 * check goes from events to groups to handlers and accepts several spellings of the command, which
 * answers whether we are wired at all. IsOwnHookCommand compares the whole command text instead
 * and is the test used where trust is decided. Nothing here writes to a file or keeps state.
 */
#include "core/harness/codex/codex_hooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <filesystem>
#include <system_error>

#include "core/fs/shared_read.h"
#include "core/harness/hooks_json.h"
#include "core/json/element_access.h"

namespace drav {

namespace {

bool IsOurHookGroup(const json::JsonElement& group) { return CodexHooksParser::EntryReferencesBrindavalCodexHook(group); }

}  // namespace

// A missing, unreadable or malformed file gives false, so false does not prove that our hook is
// absent.
bool CodexHooksInstaller::ReferencesDravHook(const std::string& hooks_path) {
  std::error_code error;
  if (!std::filesystem::exists(hooks_path, error)) return false;
  Result<std::string> text = SharedFileText::ReadAllTextShared(hooks_path);
  if (!text) return false;
  Result<json::JsonObject> root = json::ParseObject(*text);
  if (!root) return false;
  const json::JsonElement* hooks = root->Find("hooks");
  if (hooks == nullptr) return false;
  const std::optional<json::JsonObject> events = json::ObjectOf(*hooks);
  if (!events) return false;
  for (const auto& [event, groups] : *events) {
    const std::optional<std::vector<json::JsonElement>> array = json::ArrayOf(groups);
    // An event in another form is passed over, and the remaining events are still searched.
    if (!array) continue;
    for (const json::JsonElement& group : *array) {
      if (IsOurHookGroup(group)) return true;
    }
  }
  return false;
}

bool CodexHooksInstaller::StartsWithByteOrderMark(const std::string& path) {
  Result<UniqueFd> file = OpenRegularFileForRead(path);
  if (!file) return false;
  unsigned char bytes[3] = {};
  size_t got = 0;
  // A read may return fewer bytes than asked or be interrupted by a signal, hence the loop. It
  // stops at the end of the file or an error, so a two-byte file leaves got at 2 and gives false.
  while (got < sizeof(bytes)) {
    const ssize_t n = ::read(file->get(), bytes + got, sizeof(bytes) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
}

std::string_view CodexHooksParser::ExecutableName(std::string_view word) { return HookExecutableName(word); }

bool CodexHooksParser::IsBrindavalCodexHookCommand(std::optional<std::string_view> command) {
  if (!command) return false;
  const std::vector<std::string_view> words = HookCommandWords(*command);
  if (words.empty()) return false;
  const std::string_view name = ExecutableName(words.front());
  const bool current_name = name == "drav" || name == "drav.exe";
  // The word count is exact, so a further argument makes it no match. The form with "hook --codex"
  // is accepted for the current name alone, while "codex-hook" goes with either name.
  if (current_name && words.size() == 3 && words[1] == "hook" && words[2] == "--codex") return true;
  const bool any_name = current_name || name == "brindavel" || name == "brindavel.exe";
  return any_name && words.size() == 2 && words[1] == "codex-hook";
}

bool CodexHooksParser::EntryReferencesBrindavalCodexHook(const json::JsonElement& group) {
  if (!json::ObjectOf(group)) return false;
  const std::optional<json::JsonElement> handlers = json::MemberOf(group, "hooks");
  if (!handlers) return false;
  const std::optional<std::vector<json::JsonElement>> array = json::ArrayOf(*handlers);
  if (!array) return false;
  for (const json::JsonElement& handler : *array) {
    // A handler of another kind does not hide a later one of ours.
    if (!json::ObjectOf(handler)) continue;
    if (std::optional<std::string> command = json::StringMemberOf(handler, "command");
        command && IsBrindavalCodexHookCommand(*command)) {
      return true;
    }
  }
  return false;
}

bool CodexHooksParser::HasBrindavalHooksFor(const json::JsonElement& root, const std::vector<std::string>& events) {
  return HooksJson::HasBrindavalHooksFor(root, events, &IsOurHookGroup);
}

bool CodexHooksParser::IsOwnHookCommand(std::string_view command, const std::optional<std::string>& own_cli) {
  if (command == "drav hook --codex") return true;
  // A relative path is refused because canonical would resolve it against the daemon's current
  // directory.
  if (!own_cli || own_cli->empty() || own_cli->front() != '/') return false;
  std::error_code error;
  // canonical follows links and fails when the file does not exist. If /usr/local/bin/drav links
  // to /opt/drav/drav, only "/opt/drav/drav hook --codex" matches, not the same command through
  // the link.
  const std::filesystem::path resolved = std::filesystem::canonical(*own_cli, error);
  if (error) return false;
  return command == resolved.string() + " hook --codex";
}

}  // namespace drav
