#include "core/harness/desktop_cli.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/json/element_access.h"

namespace drav {

namespace fs = std::filesystem;

namespace {

// Accepts only a given path that names an executable file.
bool PathOnlyProbeAccepts(const std::string& path) { return BinaryProbe::Searching(std::nullopt).Resolve(path).has_value(); }

}  // namespace

std::optional<std::vector<int64_t>> ClaudeDesktopCli::ParseVersion(std::string_view name) {
  const size_t cut = name.find_first_of("-+");
  std::string_view text = name.substr(0, cut);
  std::vector<int64_t> parts;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    int64_t value = 0;
    if (part.empty() || part.size() > 10) return std::nullopt;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size() || value < 0 || value > INT32_MAX) return std::nullopt;
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    text = text.substr(dot + 1);
  }
  if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
  parts.resize(4, -1);
  return parts;
}

std::vector<std::string> ClaudeDesktopCli::SubDirectories(const std::string& directory) {
  std::vector<std::string> found;
  std::error_code error;
  fs::directory_iterator it(directory, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code kind_error;
    if (it->is_directory(kind_error)) found.push_back(it->path().string());
  }
  if (error) return {};
  return found;
}

std::vector<ClaudeDesktopCli::VersionDirectory> ClaudeDesktopCli::Versions(const std::string& directory) {
  std::vector<VersionDirectory> versions;
  for (std::string& path : SubDirectories(directory)) {
    std::string name = fs::path(path).filename().string();
    if (std::optional<std::vector<int64_t>> version = ParseVersion(name)) {
      versions.push_back({std::move(path), std::move(name), std::move(*version)});
    }
  }
  return versions;
}

std::optional<std::string> ClaudeDesktopCli::NewestBuild(const std::string& version_directory) {
  struct Build {
    std::string path;
    fs::file_time_type verified_at;
  };
  std::vector<Build> builds;
  for (std::string& path : SubDirectories(version_directory)) {
    std::error_code error;
    const fs::path marker = fs::path(path) / ".verified";
    if (!fs::is_regular_file(marker, error)) continue;
    const fs::file_time_type written = fs::last_write_time(marker, error);
    if (error) continue;
    builds.push_back({std::move(path), written});
  }
  std::stable_sort(builds.begin(), builds.end(),
                   [](const Build& a, const Build& b) { return a.verified_at > b.verified_at; });
  for (const Build& build : builds) {
    const std::string program = JoinPath(build.path, kProgramInBuild);
    if (PathOnlyProbeAccepts(program)) return program;
  }
  return std::nullopt;
}

std::optional<std::string> ClaudeDesktopCli::Find(const DesktopAppProbe& desktop_apps) {
  std::vector<VersionDirectory> all;
  for (const std::string& directory : desktop_apps.Directories(kAppRelative)) {
    for (VersionDirectory& version : Versions(directory)) all.push_back(std::move(version));
  }
  std::stable_sort(all.begin(), all.end(), [](const VersionDirectory& a, const VersionDirectory& b) {
    if (a.version != b.version) return a.version > b.version;
    return a.name.size() < b.name.size();
  });
  for (const VersionDirectory& version : all) {
    if (std::optional<std::string> program = NewestBuild(version.path)) return program;
  }
  return std::nullopt;
}

std::optional<std::string> CodexDesktopCli::Find(const DesktopAppProbe& desktop_apps) {
  for (const std::string& directory : desktop_apps.Directories(kBundleRelative)) {
    if (std::optional<std::string> program = Entrypoint(directory)) return program;
  }
  return std::nullopt;
}

std::optional<std::string> CodexDesktopCli::ReadEntrypoint(const std::string& manifest_path) {
  Result<std::string> text = SharedFileText::ReadAllTextShared(manifest_path);
  if (!text) return std::nullopt;
  Result<json::JsonObject> root = json::ParseObject(*text);
  if (!root) return std::nullopt;
  const json::JsonElement* entrypoint = root->Find("entrypoint");
  if (entrypoint == nullptr) return std::nullopt;
  std::optional<std::string> value = json::StringOf(*entrypoint);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> CodexDesktopCli::Entrypoint(const std::string& directory) {
  const std::string entrypoint =
      ReadEntrypoint(JoinPath(directory, "codex-package.json")).value_or(std::string(kDefaultEntrypoint));
  if (entrypoint.front() == '/') return std::nullopt;
  std::string bundle = FullPath(directory);
  if (bundle.empty()) return std::nullopt;
  const std::string candidate = FullPath(JoinPath(bundle, entrypoint));
  if (bundle.back() != '/') bundle.push_back('/');
  if (!candidate.starts_with(bundle)) return std::nullopt;
  if (CrossesLink(bundle, candidate)) return std::nullopt;
  if (!PathOnlyProbeAccepts(candidate)) return std::nullopt;
  return candidate;
}

bool CodexDesktopCli::CrossesLink(std::string_view root, std::string_view path) {
  std::string base(root);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (!path.starts_with(base)) return true;
  std::string current = base;
  for (const std::string& component : SplitPath(path.substr(base.size()))) {
    current = JoinPath(current, component);
    struct stat info{};
    if (::lstat(current.c_str(), &info) != 0) return errno != ENOENT;
    if (S_ISLNK(info.st_mode)) return true;
  }
  return false;
}

}  // namespace drav
