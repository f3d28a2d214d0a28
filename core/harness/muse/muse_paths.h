#pragma once

// Where Muse keeps its files: its configuration under the XDG configuration
// base and its sessions under the XDG data base. Muse runs our hooks without
// the XDG variables, so the roots saved at set-up in
// <home>/.config/drav/muse-roots.json stand in for them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/values.h"

namespace drav {

class MusePaths {
 public:
  // `config_base` and `data_base` are the XDG bases Muse's folders lie in.
  MusePaths(std::string_view config_base, std::string_view data_base);

  const std::string& ConfigDir() const { return config_dir_; }
  const std::string& DataDir() const { return data_dir_; }
  std::string SettingsJson() const;
  std::string SessionsDir() const;
  std::string ModelCatalogDir() const;
  // settings.json or the sessions folder exists.
  bool HasUserData() const;

  // SessionsDir/YYYY/MM/DD/<id>/session.jsonl; none for an unsafe id.
  std::optional<std::string> SessionLogPath(std::string_view session_id, std::chrono::year_month_day date) const;
  // The session's log under the given day, the day before or the day after,
  // else the first one a walk three folders deep finds; none when there is
  // none or the walk fails. An unsafe id touches no disk.
  std::optional<std::string> ResolveSessionLog(std::string_view session_id, std::chrono::year_month_day date) const;
  // Not blank, no "..", no '/' or '\', no NUL: safe as one path segment.
  static bool IsSingleSegment(std::string_view session_id);

  bool operator==(const MusePaths&) const = default;

 private:
  std::string config_dir_;
  std::string data_dir_;
};

// The XDG roots saved by the tool's set-up for Muse's hooks.
struct MuseHookRoots {
  // <home>/.config/drav/muse-roots.json, whatever DRAV_CONFIG_DIR says.
  static std::string PathFor(std::string_view home);
  // (xdg_config_home, xdg_data_home); none for each that is missing or
  // blank, and for both when the file is missing or not a JSON object.
  static std::pair<std::optional<std::string>, std::optional<std::string>> Read(std::string_view home);
  // The member when it is a string that is not blank.
  static std::optional<std::string> StringOf(const json::JsonObject& object, std::string_view name);
};

}  // namespace drav
