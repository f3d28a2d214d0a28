#include "core/harness/muse/muse_paths.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/config/config_root.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/harness/home_overrides.h"
#include "core/json/element_access.h"

namespace drav {

MusePaths::MusePaths(std::string_view config_base, std::string_view data_base)
    : config_dir_(JoinPath(config_base, "muse")), data_dir_(JoinPath(data_base, "muse")) {}

std::string MusePaths::SettingsJson() const { return JoinPath(config_dir_, "settings.json"); }
std::string MusePaths::SessionsDir() const { return JoinPath(data_dir_, "sessions"); }
std::string MusePaths::ModelCatalogDir() const { return JoinPath(data_dir_, "model-catalog"); }
bool MusePaths::HasUserData() const { return IsExistingPath(SettingsJson()) || IsExistingDirectory(SessionsDir()); }

bool MusePaths::IsSingleSegment(std::string_view session_id) {
  if (IsBlankOrMissing(session_id)) return false;
  if (session_id.find("..") != std::string_view::npos) return false;
  return session_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::string> MusePaths::SessionLogPath(std::string_view session_id,
                                                     std::chrono::year_month_day date) const {
  if (!IsSingleSegment(session_id) || !date.ok()) return std::nullopt;
  char day[16];
  std::snprintf(day, sizeof day, "%04d/%02u/%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return JoinPathParts(SessionsDir(), {day, session_id, "session.jsonl"});
}

std::optional<std::string> MusePaths::ResolveSessionLog(std::string_view session_id,
                                                        std::chrono::year_month_day date) const {
  if (!IsSingleSegment(session_id)) return std::nullopt;
  namespace fs = std::filesystem;
  if (date.ok()) {
    const std::chrono::sys_days day{date};
    for (std::chrono::sys_days candidate : {day, day - std::chrono::days{1}, day + std::chrono::days{1}}) {
      if (std::optional<std::string> path = SessionLogPath(session_id, std::chrono::year_month_day{candidate});
          path && IsExistingFile(*path)) {
        return path;
      }
    }
  }
  const std::string sessions = SessionsDir();
  if (!IsExistingDirectory(sessions)) return std::nullopt;
  // Three folder levels below the sessions folder, whatever their names, in
  // the order the file system lists them.
  std::error_code error;
  std::vector<fs::path> level{fs::path(sessions)};
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<fs::path> next;
    for (const fs::path& folder : level) {
      fs::directory_iterator it(folder, error);
      if (error) return std::nullopt;
      for (const fs::directory_entry& entry : it) {
        if (entry.is_directory(error)) next.push_back(entry.path());
        if (error) return std::nullopt;
      }
    }
    level = std::move(next);
  }
  for (const fs::path& folder : level) {
    const fs::path candidate = folder / std::string(session_id) / "session.jsonl";
    if (IsExistingFile(candidate.string())) return candidate.string();
  }
  return std::nullopt;
}

std::string MuseHookRoots::PathFor(std::string_view home) {
  return ConfigRoot::UnderHome(home).Path("muse-roots.json");
}

std::pair<std::optional<std::string>, std::optional<std::string>> MuseHookRoots::Read(std::string_view home) {
  const std::string path = PathFor(home);
  if (!IsExistingPath(path)) return {};
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return {};
  Result<json::JsonObject> root = json::ParseObject(*text);
  if (!root) return {};
  return {StringOf(*root, "xdg_config_home"), StringOf(*root, "xdg_data_home")};
}

std::optional<std::string> MuseHookRoots::StringOf(const json::JsonObject& object, std::string_view name) {
  const json::JsonElement* member = object.Find(name);
  if (member == nullptr) return std::nullopt;
  return UnlessBlank(json::StringOf(*member));
}

}  // namespace drav
