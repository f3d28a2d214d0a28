/*
 * Reads Claude Code's settings and plug-in records to tell whether our plug-in is enabled,
 * installed and able to run its hooks. ReadSettings and UserScopedInstalls load the files; the
 * other checks combine their answers, and RunsHooks joins them all into one verdict for a working
 * directory. The files are read anew on each call and nothing is cached. The plug-in records are
 * looked for in "plugins" beside the user settings file, so the settings path also fixes where
 * installs are found.
 */
#include "core/harness/claude/claude_plugin_settings.h"

#include <filesystem>
#include <system_error>

#include "core/base/unicode_space.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/git/git_repository.h"
#include "core/json/element_access.h"

namespace drav {

namespace fs = std::filesystem;

namespace {

// Must stay equal to the first entry of PluginKeys: IsPluginEnabled tests this constant, while
// EnabledDravPluginKey and RunsHooks walk the list.
constexpr std::string_view kCurrentKey = "drav@drav";

bool SettingsFileExists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::optional<json::JsonObject> ObjectMember(const json::JsonObject& object, std::string_view name) {
  const json::JsonElement* member = object.Find(name);
  if (member == nullptr) return std::nullopt;
  return json::ObjectOf(*member);
}

// An unreadable file and a missing "enabledPlugins" give the same empty answer, which callers take
// as nothing enabled.
std::optional<json::JsonObject> EnabledPlugins(const std::string& settings_path) {
  std::optional<json::JsonObject> settings = ClaudePluginInstaller::ReadSettings(settings_path);
  if (!settings) return std::nullopt;
  return ObjectMember(*settings, "enabledPlugins");
}

// ".mcp.json" in `directory` when the directory text is not blank and the
// file exists.
std::optional<std::string> McpJsonIn(const std::optional<std::string>& directory) {
  if (!directory || IsBlankText(*directory)) return std::nullopt;
  std::string path = JoinPath(*directory, ".mcp.json");
  if (!SettingsFileExists(path)) return std::nullopt;
  return path;
}

}  // namespace

const std::vector<std::string>& ClaudePluginInstaller::PluginKeys() {
  static const std::vector<std::string> keys = {"drav@drav", "drav@tolvane", "brindavel@brindavel",
                                                "brindavel@tolvane"};
  return keys;
}

std::optional<json::JsonObject> ClaudePluginInstaller::ReadSettings(const std::string& path) {
  if (!SettingsFileExists(path)) return std::nullopt;
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return std::nullopt;
  Result<json::JsonObject> root = json::ParseObject(*text);
  if (!root) return std::nullopt;
  return std::move(*root);
}

bool ClaudePluginInstaller::HasEnabledFlag(const json::JsonObject& enabled_plugins, std::string_view key) {
  const json::JsonElement* value = enabled_plugins.Find(key);
  // Comparing the optional with true makes a missing flag and a value that is not a boolean both
  // count as not enabled.
  return value != nullptr && json::BoolOf(*value) == true;
}

bool ClaudePluginInstaller::IsPluginEnabled(const std::string& settings_path) {
  const std::optional<json::JsonObject> enabled = EnabledPlugins(settings_path);
  return enabled && HasEnabledFlag(*enabled, kCurrentKey);
}

// With "drav@drav" false and "drav@tolvane" true this returns "drav@tolvane": a false entry does
// not stop the search.
std::optional<std::string> ClaudePluginInstaller::EnabledDravPluginKey(const std::string& settings_path) {
  const std::optional<json::JsonObject> enabled = EnabledPlugins(settings_path);
  if (!enabled) return std::nullopt;
  for (const std::string& key : PluginKeys()) {
    if (HasEnabledFlag(*enabled, key)) return key;
  }
  return std::nullopt;
}

// Two kinds of nothing are kept apart. No value means the file could not be read; an empty list
// means it was read but holds no usable record for the key, which includes text that is not a JSON
// object. AwaitsFirstInstall depends on the difference.
std::optional<std::vector<json::JsonElement>> ClaudePluginInstaller::UserScopedInstalls(
    const std::string& plugins_directory, std::string_view key) {
  const std::string path = JoinPath(plugins_directory, "installed_plugins.json");
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return std::nullopt;
  Result<json::JsonObject> root = json::ParseObject(*text);
  if (!root) return std::vector<json::JsonElement>{};
  const std::optional<json::JsonObject> plugins = ObjectMember(*root, "plugins");
  if (!plugins) return std::vector<json::JsonElement>{};
  const json::JsonElement* records = plugins->Find(key);
  if (records == nullptr) return std::vector<json::JsonElement>{};
  std::vector<json::JsonElement> installs;
  // The records of a key may be an array, from which only those with scope "user" are taken, or a
  // single object, which is taken without looking at its scope.
  if (std::optional<std::vector<json::JsonElement>> array = json::ArrayOf(*records)) {
    for (json::JsonElement& record : *array) {
      if (json::ObjectOf(record) && json::StringMemberOf(record, "scope") == "user") installs.push_back(record);
    }
  } else if (json::ObjectOf(*records)) {
    installs.push_back(*records);
  }
  return installs;
}

bool ClaudePluginInstaller::HasInstallRecord(const std::string& settings_path) {
  const std::optional<std::string> key = EnabledDravPluginKey(settings_path);
  const std::optional<std::string> directory = DirectoryPart(settings_path);
  if (!key || !directory) return false;
  const std::optional<std::vector<json::JsonElement>> installs = UserScopedInstalls(JoinPath(*directory, "plugins"), *key);
  return installs && !installs->empty();
}

bool ClaudePluginInstaller::AwaitsFirstInstall(const std::string& settings_path, std::string_view key) {
  const std::optional<std::string> directory = DirectoryPart(settings_path);
  if (!directory) return false;
  const std::string plugins = JoinPath(*directory, "plugins");
  // Tested separately because UserScopedInstalls gives no value both for a missing file and for
  // one it cannot read. Missing means that nothing has been installed yet; unreadable proves
  // nothing and ends in false.
  if (!SettingsFileExists(JoinPath(plugins, "installed_plugins.json"))) return true;
  const std::optional<std::vector<json::JsonElement>> installs = UserScopedInstalls(plugins, key);
  return installs && installs->empty();
}

std::optional<std::string> ClaudePluginInstaller::EffectiveMcpJsonPath(const std::string& settings_path,
                                                                        std::string_view key) {
  const std::optional<std::string> directory = DirectoryPart(settings_path);
  if (!directory) return std::nullopt;
  const std::string plugins = JoinPath(*directory, "plugins");
  const std::optional<std::vector<json::JsonElement>> installs = UserScopedInstalls(plugins, key);
  if (!installs || installs->empty()) return std::nullopt;
  // The first record whose directory really holds the file wins; records pointing to a directory
  // without it are passed over.
  for (const json::JsonElement& record : *installs) {
    if (std::optional<std::string> found = McpJsonIn(json::StringMemberOf(record, "installPath"))) return found;
  }
  // The marketplace is the part after "@": "drav@tolvane" gives "tolvane". A key without "@" is
  // looked up whole.
  const size_t at = key.find('@');
  const std::string_view marketplace = at == std::string_view::npos ? key : key.substr(at + 1);
  Result<std::string> text = SharedFileText::ReadAllTextShared(JoinPath(plugins, "known_marketplaces.json"));
  if (!text) return std::nullopt;
  Result<json::JsonObject> known = json::ParseObject(*text);
  if (!known) return std::nullopt;
  const json::JsonElement* entry = known->Find(marketplace);
  if (entry == nullptr) return std::nullopt;
  const std::optional<json::JsonElement> source = json::MemberOf(*entry, "source");
  // Only a marketplace whose source is a local directory can stand in for the install directory.
  if (!source || json::StringMemberOf(*source, "source") != "directory") return std::nullopt;
  return McpJsonIn(json::StringMemberOf(*entry, "installLocation"));
}

std::optional<std::string> ClaudePluginInstaller::RepositoryLocalSettings(const std::string& directory) {
  const std::optional<std::string> root = GitRepository::FindRoot(directory);
  if (!root) return std::nullopt;
  return JoinPath(JoinPath(GitRepository::ResolveMainRepoRoot(*root), ".claude"), "settings.local.json");
}

// Layers must come nearest first. A layer that is absent, or whose value is not a boolean, is
// skipped, but false is a decision: for the layers {}, {k: false}, {k: true} the answer is (true,
// false). The first flag of the pair tells that apart from silence.
std::pair<bool, bool> ClaudePluginInstaller::Nearest(const std::vector<std::optional<json::JsonObject>>& layers,
                                                     std::string_view member, std::optional<std::string_view> key) {
  for (const std::optional<json::JsonObject>& layer : layers) {
    if (!layer) continue;
    const json::JsonElement* value = layer->Find(member);
    if (value == nullptr) continue;
    std::optional<bool> flag;
    if (key) {
      const std::optional<json::JsonElement> keyed = json::MemberOf(*value, *key);
      if (keyed) flag = json::BoolOf(*keyed);
    } else {
      flag = json::BoolOf(*value);
    }
    if (flag) return {true, *flag};
  }
  return {false, false};
}

bool ClaudePluginInstaller::RunsHooks(const std::string& settings_path, const std::string& working_directory) {
  const std::string claude_dir = JoinPath(working_directory, ".claude");
  std::vector<std::optional<json::JsonObject>> project_layers;
  const std::optional<std::string> repository_local = RepositoryLocalSettings(working_directory);
  project_layers.push_back(repository_local ? ReadSettings(*repository_local) : std::nullopt);
  project_layers.push_back(ReadSettings(JoinPath(claude_dir, "settings.local.json")));
  project_layers.push_back(ReadSettings(JoinPath(claude_dir, "settings.json")));
  // The user layer is kept apart from the project layers because an enabled key counts differently
  // in each: a project layer's true is enough, the user layer's true also needs evidence from the
  // install records.
  const std::vector<std::optional<json::JsonObject>> user_layer = {ReadSettings(settings_path)};
  std::vector<std::optional<json::JsonObject>> all = project_layers;
  all.push_back(user_layer.front());

  // The hook switch is settled before any key, over all four layers, so a nearer false overrides a
  // user's true.
  if (const auto [found, disabled] = Nearest(all, "disableAllHooks"); found && disabled) return false;
  for (const std::string& key : PluginKeys()) {
    if (const auto [found, enabled] = Nearest(project_layers, "enabledPlugins", key); found) {
      if (enabled) return true;
      // A project layer that turns this key off also hides the user's true for it; the remaining
      // keys are still tried.
      continue;
    }
    if (const auto [found, enabled] = Nearest(user_layer, "enabledPlugins", key); found && enabled) {
      // A user-level key counts when its ".mcp.json" is found or when no install is recorded yet.
      // An install that is recorded but whose file cannot be found does not count.
      if (EffectiveMcpJsonPath(settings_path, key) || AwaitsFirstInstall(settings_path, key)) return true;
    }
  }
  return false;
}

}  // namespace drav
