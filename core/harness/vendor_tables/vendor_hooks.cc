/*
 * Decides whether a vendor's config file carries the daemon's own hook commands. The parsers judge
 * a single command or entry, and the installers read the file and put its entries to them. Kiro,
 * Gemini, Cursor and Copilot pass their entry check to HooksJson::IsInstalled, while Muse, Mistral
 * Vibe, Grok and Antigravity go through the file here. How strict a match is differs by vendor,
 * from a full list of words to a plain substring, and so does the weight given to the version
 * marker beside the file. No result is kept between calls.
 */
#include "core/harness/vendor_tables/vendor_hooks.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/harness/hooks_json.h"
#include "core/http/drav_binary_command.h"
#include "core/json/element_access.h"

namespace drav {

namespace {


// When PathFor gives no marker path for the file, that counts as no marker.
bool MarkerBeside(const std::string& file) {
  const std::optional<std::string> marker = InstallMarker::PathFor(file, kHooksVersionMarker);
  return marker && IsExistingPath(*marker);
}

// The name must match in full and in case, so "drav2" or "Drav" is refused.
bool IsDravExecutable(std::string_view word) {
  std::string_view name = HookExecutableName(word);
  return name == "drav" || name == "drav.exe";
}

// One needle found anywhere in the string is enough, whatever stands before or after it. A node
// that is not a string never matches.
bool StringContains(const json::JsonElement& node, std::initializer_list<std::string_view> needles) {
  const std::optional<std::string> text = json::StringOf(node);
  if (!text) return false;
  for (std::string_view needle : needles) {
    if (text->find(needle) != std::string::npos) return true;
  }
  return false;
}

bool MemberContains(const json::JsonElement& element, std::string_view name,
                    std::initializer_list<std::string_view> needles) {
  const std::optional<json::JsonElement> member = json::MemberOf(element, name);
  return member && StringContains(*member, needles);
}

// The file's root when it is a JSON object; none when the file is missing,
// unreadable, not JSON or holds something else.
std::optional<json::JsonElement> ReadObjectFile(const std::string& path) {
  if (!IsExistingPath(path)) return std::nullopt;
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return std::nullopt;
  Result<json::JsonElement> root = json::ParseElement(*text);
  if (!root || root->kind() != json::JsonElement::Kind::kObject) return std::nullopt;
  return std::move(*root);
}

// The text before the program's hook words, unquoted the way a shell or
// PowerShell call of ours may quote it.
std::string UnquoteProgram(std::string_view program) {
  // PowerShell's call operator goes first, since the quote tests below look at the first character
  // and would see "&" instead.
  if (program.starts_with("& ")) program.remove_prefix(2);
  // A lone quote character is both front and back, and size() - 2 would wrap around for it, so
  // texts this short are returned as they are.
  if (program.size() <= 1) return std::string(program);
  if (program.front() == '"' && program.back() == '"') return std::string(program.substr(1, program.size() - 2));
  if (program.front() == '\'' && program.back() == '\'') {
    std::string inner(program.substr(1, program.size() - 2));
    // The shell's escape must be undone before PowerShell's doubled quote, because '\'' itself
    // ends in ''. Taken the other way round, it would shrink to '\' and no longer be recognised.
    // Both it'\''s and it''s come out as it's.
    for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"'\\''", "'"}, {"''", "'"}}) {
      std::string out;
      size_t at = 0;
      while (true) {
        size_t found = inner.find(from, at);
        if (found == std::string::npos) break;
        out.append(inner, at, found - at).append(to);
        // The search goes on after the replaced text, so a quote just written to `out` is not read
        // again in the same pass.
        at = found + from.size();
      }
      out.append(inner, at, std::string::npos);
      inner = std::move(out);
    }
    return inner;
  }
  return std::string(program);
}

}  // namespace

// ---- Muse ----

std::set<std::string> MuseHooksParser::InstalledEvents(const json::JsonElement& root) {
  // Collects the names of the events that hold at least one hook of ours. An event whose value is
  // not an array is skipped without spoiling the others: with ours under "A", a foreign command
  // under "B" and a number under "C", the answer is {"A"}.
  std::set<std::string> events;
  const std::optional<json::JsonElement> hooks = json::MemberOf(root, "hooks");
  if (!hooks) return events;
  const std::optional<json::JsonObject> by_event = json::ObjectOf(*hooks);
  if (!by_event) return events;
  for (const auto& [event, value] : *by_event) {
    const std::optional<std::vector<json::JsonElement>> entries = json::ArrayOf(value);
    if (!entries) continue;
    for (const json::JsonElement& entry : *entries) {
      if (EntryReferencesBrindavalMuseHook(entry)) {
        events.insert(event);
        break;
      }
    }
  }
  return events;
}

// An entry is either a group with its own "hooks" array or a bare hook. Where the array exists it
// alone decides, even when empty, and a "command" beside it is not looked at. A "hooks" member of
// another kind leaves the entry to be judged as a bare hook.
bool MuseHooksParser::EntryReferencesBrindavalMuseHook(const json::JsonElement& element) {
  if (!json::ObjectOf(element)) return false;
  if (const std::optional<json::JsonElement> group = json::MemberOf(element, "hooks")) {
    if (const std::optional<std::vector<json::JsonElement>> items = json::ArrayOf(*group)) {
      for (const json::JsonElement& item : *items) {
        if (IsBrindavalMuseHook(item)) return true;
      }
      return false;
    }
  }
  return IsBrindavalMuseHook(element);
}

bool MuseHooksParser::IsBrindavalMuseHook(const json::JsonElement& element) {
  if (!json::ObjectOf(element)) return false;
  const std::optional<json::JsonElement> command = json::MemberOf(element, "command");
  if (!command) return false;
  const std::optional<std::string> text = CommandOf(*command);
  return IsBrindavalMuseHookCommand(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

std::optional<std::string> MuseHooksParser::CommandOf(const json::JsonElement& node) { return json::StringOf(node); }

bool MuseHooksParser::IsBrindavalMuseHookCommand(std::optional<std::string_view> command) {
  if (!command) return false;
  const std::vector<std::string_view> words = HookCommandWords(*command);
  // The count is checked first because the next line reads words[0] to words[2]. Three words must
  // be the plain command; a fourth may only be --no-update-check, so "drav hook --muse --verbose"
  // is not ours.
  if (words.size() != 3 && words.size() != 4) return false;
  if (!IsDravExecutable(words[0]) || words[1] != "hook" || words[2] != "--muse") return false;
  return words.size() == 3 || words[3] == "--no-update-check";
}

std::optional<std::set<std::string>> MuseHooksInstaller::ReadInstalledEvents(const std::string& settings_path) {
  std::optional<json::JsonElement> root = ReadObjectFile(settings_path);
  if (!root) return std::nullopt;
  return MuseHooksParser::InstalledEvents(*root);
}

bool MuseHooksInstaller::IsInstalled(const std::string& settings_path) {
  // A settings file that can be read has the last word: without our hooks in it the answer is
  // false even if the marker exists. The marker is asked only when the file gives no JSON object.
  if (std::optional<std::set<std::string>> events = ReadInstalledEvents(settings_path)) return !events->empty();
  return MarkerBeside(settings_path);
}

// The marker plays no part here, so an unreadable settings file with a marker beside it counts as
// installed but not as wired.
bool MuseHooksInstaller::IsWired(const std::string& settings_path) {
  std::optional<std::set<std::string>> events = ReadInstalledEvents(settings_path);
  return events && !events->empty();
}

// ---- Mistral Vibe ----

TomlValue::array_type MistralVibeHooksParser::HooksArray(const TomlValue& document) {
  if (!document.is_table()) return {};
  const TomlTable& table = document.as_table();
  const auto hooks = table.find("hooks");
  if (hooks == table.end() || !hooks->second.is_array()) return {};
  TomlValue::array_type tables;
  for (const TomlValue& entry : hooks->second.as_array()) {
    // One entry that is not a table voids the whole list, including the tables already gathered,
    // so the caller sees either all the entries or none.
    if (!entry.is_table()) return {};
    tables.push_back(entry);
  }
  return tables;
}

bool MistralVibeHooksParser::EntryReferencesBrindavalVibeHook(const TomlValue& table) {
  if (!table.is_table()) return false;
  const auto command = table.as_table().find("command");
  if (command == table.as_table().end() || !command->second.is_string()) return false;
  return IsBrindavalVibeHookCommand(command->second.as_string().str);
}

// Exactly three words are accepted, with no optional fourth as for Muse. The empty test comes
// first because words[0] is read right after it.
bool MistralVibeHooksParser::IsBrindavalVibeHookCommand(std::string_view command) {
  const std::vector<std::string_view> words = HookCommandWords(command);
  if (words.empty() || !IsDravExecutable(words[0])) return false;
  return words.size() == 3 && words[1] == "hook" && words[2] == "--mistral-vibe";
}

std::string_view MistralVibeHooksParser::ExecutableName(std::string_view word) { return HookExecutableName(word); }

bool MistralVibeHooksInstaller::IsInstalled(const std::string& hooks_toml_path) {
  // The marker alone settles it, and the TOML file is then not read. Without a marker, a file that
  // cannot be read or parsed means not installed.
  if (MarkerBeside(hooks_toml_path)) return true;
  Result<TomlValue> document = TomlConfigFile::Read(hooks_toml_path);
  if (!document) return false;
  for (const TomlValue& table : MistralVibeHooksParser::HooksArray(*document)) {
    if (MistralVibeHooksParser::EntryReferencesBrindavalVibeHook(table)) return true;
  }
  return false;
}

// ---- Kiro ----

bool KiroHooksParser::EntryReferencesBrindavalKiroHook(const json::JsonElement& element) {
  // The command may stand under any of these three keys, and one match is enough.
  for (std::string_view name : {"command", "bash", "powershell"}) {
    if (MemberContains(element, name, {"drav hook --kiro"})) return true;
  }
  return false;
}

bool KiroHooksInstaller::IsInstalled(const std::string& agent_path) {
  // HooksJson gets the entry check as a function pointer, so changing its signature affects this
  // call; Gemini, Cursor and Copilot do the same.
  return HooksJson::IsInstalled(agent_path, kHooksVersionMarker, &KiroHooksParser::EntryReferencesBrindavalKiroHook);
}

// ---- Grok ----

bool GrokHooksInstaller::IsInstalled(const std::string& hooks_path) {
  // No marker is consulted for Grok: only the hooks file itself can answer yes.
  std::optional<json::JsonElement> root = ReadObjectFile(hooks_path);
  if (!root) return false;
  const std::optional<json::JsonElement> hooks = json::MemberOf(*root, "hooks");
  if (!hooks) return false;
  const std::optional<json::JsonObject> by_event = json::ObjectOf(*hooks);
  if (!by_event) return false;
  for (const auto& [event, value] : *by_event) {
    if (value.kind() == json::JsonElement::Kind::kNull) continue;
    // The event value's text is searched as a whole instead of being walked entry by entry, so the
    // layout of groups and entries inside it does not matter.
    if (value.text().find("drav hook --grok") != std::string_view::npos) return true;
  }
  return false;
}

// ---- Gemini ----

bool GeminiHooksParser::CommandReferencesDrav(const json::JsonElement& node) {
  // Either program name counts. As the match is a substring, "/opt/drav hook --gemini --x" passes
  // too.
  return StringContains(node, {"drav hook --gemini", "brindavel hook --gemini"});
}

// As with Muse, a "hooks" array decides alone, and the entry's own "command" is read only when
// there is no such array.
bool GeminiHooksParser::EntryReferencesBrindavalGeminiHook(const json::JsonElement& element) {
  if (const std::optional<json::JsonElement> group = json::MemberOf(element, "hooks")) {
    if (const std::optional<std::vector<json::JsonElement>> items = json::ArrayOf(*group)) {
      for (const json::JsonElement& item : *items) {
        const std::optional<json::JsonElement> command = json::MemberOf(item, "command");
        if (command && CommandReferencesDrav(*command)) return true;
      }
      return false;
    }
  }
  const std::optional<json::JsonElement> command = json::MemberOf(element, "command");
  return command && CommandReferencesDrav(*command);
}

bool GeminiHooksInstaller::IsInstalled(const std::string& settings_path) {
  return HooksJson::IsInstalled(settings_path, kHooksVersionMarker,
                                &GeminiHooksParser::EntryReferencesBrindavalGeminiHook);
}

// ---- Cursor ----

bool CursorHooksParser::EntryReferencesBrindavalCursorHook(const json::JsonElement& element) {
  return MemberContains(element, "command", {"drav hook --cursor", "brindavel hook --cursor"});
}

bool CursorHooksInstaller::IsInstalled(const std::string& hooks_path) {
  return HooksJson::IsInstalled(hooks_path, kHooksVersionMarker,
                                &CursorHooksParser::EntryReferencesBrindavalCursorHook);
}

// ---- Copilot ----

bool CopilotHooksParser::CommandRunsDrav(std::string_view command) {
  // Splits the command at the first " hook --copilot" and judges only the program before it; what
  // follows is ignored. For & 'C:\Tools\drav.exe' hook --copilot the program part is &
  // 'C:\Tools\drav.exe', which is unquoted to C:\Tools\drav.exe and then put to IsDrav. A match at
  // position 0 leaves no program and is refused.
  const size_t at = command.find(" hook --copilot");
  if (at == std::string_view::npos || at == 0) return false;
  return DravBinaryCommand::IsDrav(UnquoteProgram(command.substr(0, at)));
}

bool CopilotHooksParser::EntryReferencesBrindavalCopilotHook(const json::JsonElement& element) {
  for (std::string_view name : {"command", "bash", "powershell"}) {
    // A key that is absent or holds a foreign command does not end the search; the next key is
    // still tried.
    if (std::optional<std::string> text = json::StringMemberOf(element, name); text && CommandRunsDrav(*text)) {
      return true;
    }
  }
  return false;
}

bool CopilotHooksInstaller::IsInstalled(const std::string& hooks_path) {
  return HooksJson::IsInstalled(hooks_path, kHooksVersionMarker,
                                &CopilotHooksParser::EntryReferencesBrindavalCopilotHook);
}

// ---- Antigravity ----

bool AntigravityHooks::CommandReferencesDrav(const json::JsonElement& node) {
  return StringContains(node, {"drav hook --antigravity", "brindavel hook --antigravity"});
}

bool AntigravityHooks::BlockReferencesDrav(const json::JsonElement& block) {
  const std::optional<json::JsonObject> events = json::ObjectOf(block);
  if (!events) return false;
  for (const auto& [event, value] : *events) {
    // An event whose value is not an array is passed over, and the remaining events are still
    // checked.
    const std::optional<std::vector<json::JsonElement>> elements = json::ArrayOf(value);
    if (!elements) continue;
    for (const json::JsonElement& element : *elements) {
      // A block element that is not an object makes the file unreadable as hooks.
      if (!json::ObjectOf(element)) return false;
      const std::optional<json::JsonElement> command = json::MemberOf(element, "command");
      if (command && CommandReferencesDrav(*command)) return true;
      // Unlike Gemini's entries, an element is checked both for its own "command" and for a nested
      // "hooks" array, so neither hides the other.
      if (const std::optional<json::JsonElement> group = json::MemberOf(element, "hooks")) {
        if (const std::optional<std::vector<json::JsonElement>> items = json::ArrayOf(*group)) {
          for (const json::JsonElement& item : *items) {
            const std::optional<json::JsonElement> inner = json::MemberOf(item, "command");
            if (inner && CommandReferencesDrav(*inner)) return true;
          }
        }
      }
    }
  }
  return false;
}

bool AntigravityHooks::IsInstalled(const std::string& hooks_path) {
  // The marker is enough by itself, whatever the hooks file holds.
  if (MarkerBeside(hooks_path)) return true;
  std::optional<json::JsonElement> root = ReadObjectFile(hooks_path);
  if (!root) return false;
  // Only the block under the top-level key "drav" is examined, so one of our commands under
  // another key does not count.
  const std::optional<json::JsonElement> block = json::MemberOf(*root, "drav");
  return block && BlockReferencesDrav(*block);
}

}  // namespace drav
