#include "core/harness/opencode/opencode_headless_config.h"

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/environment_lookup.h"
#include "core/fs/headless_run_root.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/json/jsonc.h"

namespace drav {

namespace {

constexpr std::array<std::string_view, 3> kGlobalConfigFiles{"config.json", "opencode.json", "opencode.jsonc"};
constexpr std::array<std::string_view, 2> kProjectConfigFiles{"opencode.json", "opencode.jsonc"};
constexpr std::array<std::string_view, 3> kManagedConfigFiles{"opencode.json", "opencode.jsonc", "config.json"};
constexpr std::string_view kConfigContentVariable = "OPENCODE_CONFIG_CONTENT";

std::optional<std::string> NotBlank(std::optional<std::string> value) {
  if (value && TrimAscii(*value).empty()) return std::nullopt;
  return value;
}

Error Refused(std::string message) { return Error::Make(HeadlessRunReason::kRefused, std::move(message)); }

// The file's text; none when it is not there.
Result<std::optional<std::string>> ReadIfPresent(const std::string& path, std::string_view what) {
  if (!IsExistingPath(path)) return std::optional<std::string>();
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) {
    if (text.error().system.value() == ENOENT) return std::optional<std::string>();
    const std::string reason =
        text.error().system ? text.error().system.message() : text.error().message;
    return Refused("OpenCode " + std::string(what) + " '" + path + "' cannot be read: " + reason);
  }
  return std::optional<std::string>(std::move(*text));
}

// A copy of `target` in which each member of `source` replaces the
// target's, except that two objects under one name are merged.
json::JsonObject DeepMerge(const json::JsonObject& target, const json::JsonObject& source) {
  json::JsonObject merged = target;
  for (const auto& [name, value] : source) {
    const json::JsonElement* existing = merged.Find(name);
    std::optional<json::JsonObject> existing_object = existing ? json::ObjectOf(*existing) : std::nullopt;
    std::optional<json::JsonObject> source_object = json::ObjectOf(value);
    if (existing_object && source_object) {
      if (std::optional<json::JsonElement> element = json::ElementOf(DeepMerge(*existing_object, *source_object))) {
        merged.Set(name, std::move(*element));
        continue;
      }
    }
    merged.Set(name, value);
  }
  return merged;
}

struct ModelAndProvider {
  std::optional<json::JsonElement> model;
  json::JsonObject providers;
};

Result<void> ReadConfigText(std::string_view text, const std::string& label, ModelAndProvider& into) {
  Result<json::JsonElement> parsed = json::ParseElement(json::WithoutCommentsAndTrailingCommas(text));
  if (!parsed) return Refused("OpenCode config " + label + " is not valid JSON: " + parsed.error().message);
  std::optional<json::JsonObject> config = json::ObjectOf(*parsed);
  if (!config) return Refused("OpenCode config " + label + " is not a JSON object.");
  if (const json::JsonElement* model = config->Find("model")) {
    if (model->kind() != json::JsonElement::Kind::kString) {
      return Refused("OpenCode config " + label + ": 'model' is not a string.");
    }
    into.model = *model;
  }
  if (const json::JsonElement* provider = config->Find("provider")) {
    std::optional<json::JsonObject> providers = json::ObjectOf(*provider);
    if (!providers) return Refused("OpenCode config " + label + ": 'provider' is not an object.");
    for (const auto& [name, value] : *providers) {
      std::optional<json::JsonObject> settings = json::ObjectOf(value);
      if (!settings) return Refused("OpenCode config " + label + ": provider '" + name + "' is not an object.");
      const json::JsonElement* existing = into.providers.Find(name);
      std::optional<json::JsonObject> existing_settings = existing ? json::ObjectOf(*existing) : std::nullopt;
      if (existing_settings) {
        if (std::optional<json::JsonElement> element = json::ElementOf(DeepMerge(*existing_settings, *settings))) {
          into.providers.Set(name, std::move(*element));
          continue;
        }
      }
      into.providers.Set(name, value);
    }
  }
  return {};
}

std::optional<std::string> Lookup(const std::map<std::string, std::string>& environment, std::string_view name) {
  auto found = environment.find(std::string(name));
  if (found == environment.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::vector<std::string> OpenCodeHeadlessConfig::UserConfigFiles(const OpenCodePaths& paths,
                                                                 const IEnvironmentLookup& environment) {
  std::vector<std::string> files;
  for (std::string_view name : kGlobalConfigFiles) files.push_back(JoinPath(paths.GlobalConfigDir(), name));
  if (std::optional<std::string> config = NotBlank(environment.Find("OPENCODE_CONFIG"))) files.push_back(*config);
  const std::string project_home = NotBlank(environment.Find("OPENCODE_TEST_HOME")).value_or(paths.Home());
  const std::string project_dir = JoinPath(project_home, ".opencode");
  for (std::string_view name : kProjectConfigFiles) files.push_back(JoinPath(project_dir, name));
  if (std::optional<std::string> config_dir = NotBlank(environment.Find("OPENCODE_CONFIG_DIR"))) {
    for (std::string_view name : kProjectConfigFiles) files.push_back(JoinPath(*config_dir, name));
  }
  return files;
}

std::optional<std::string> OpenCodeHeadlessConfig::ManagedConfigFile(std::string_view directory) {
  for (std::string_view name : kManagedConfigFiles) {
    std::string path = JoinPath(directory, name);
    if (IsExistingPath(path)) return path;
  }
  return std::nullopt;
}

json::JsonObject OpenCodeHeadlessConfig::PermissionDocument() {
  static const json::JsonElement kDeny = *json::ParseElement("\"deny\"");
  json::JsonObject document;
  document.Set("*", kDeny);
  for (std::string_view tool : kOpenCodeForbiddenTools) document.Set(tool, kDeny);
  return document;
}

Result<json::JsonObject> OpenCodeHeadlessConfig::UserModelAndProvider(
    const OpenCodePaths& paths, const std::map<std::string, std::string>& environment) {
  ModelAndProvider found;
  for (const std::string& file : UserConfigFiles(paths, EnvironmentTable(environment))) {
    Result<std::optional<std::string>> text = ReadIfPresent(file, "config");
    if (!text) return text.error();
    if (!*text) continue;
    if (auto read = ReadConfigText(**text, "'" + file + "'", found); !read) return read.error();
  }
  if (std::optional<std::string> content = NotBlank(Lookup(environment, kConfigContentVariable))) {
    if (auto read = ReadConfigText(*content, std::string(kConfigContentVariable), found); !read) return read.error();
  }
  json::JsonObject result;
  if (found.model) result.Set("model", *found.model);
  if (!found.providers.empty()) {
    if (std::optional<json::JsonElement> providers = json::ElementOf(found.providers)) {
      result.Set("provider", std::move(*providers));
    }
  }
  return result;
}

Result<OpenCodeHeadlessConfig> OpenCodeHeadlessConfig::Build(const OpenCodePaths& paths,
                                                             const std::map<std::string, std::string>& environment) {
  Result<json::JsonObject> config = UserModelAndProvider(paths, environment);
  if (!config) return config.error();
  const json::JsonObject permission = PermissionDocument();
  const std::optional<json::JsonElement> permission_element = json::ElementOf(permission);
  config->Set("tools", *json::ParseElement(R"({"*":false})"));
  config->Set("permission", *permission_element);
  OpenCodeHeadlessConfig built;
  built.config_content = std::string(json::ElementOf(*config).value_or(json::JsonElement()).text());
  built.permission = std::string(permission_element->text());
  const std::string auth_path = JoinPath(paths.DataDir(), "auth.json");
  Result<std::optional<std::string>> auth = ReadIfPresent(auth_path, "credentials");
  if (!auth) return auth.error();
  if (*auth && !TrimAscii(**auth).empty()) built.auth_content = std::move(**auth);
  return built;
}

}  // namespace drav
