#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config_root.h"

namespace drav {

// One experimental feature the tool knows.
struct ExperimentalFeature {
  std::string id;
  std::string display_name;
  std::string description;
  bool applies_live = false;
  bool desktop_app_only = false;
  bool on_by_default = false;

  bool operator==(const ExperimentalFeature&) const = default;
};

struct ExperimentalFeatures {
  // The switch that moves a vendor's agents onto its app-server transport.
  static constexpr std::string_view kAppServerTransport = "codex-app-server";
  // Every known feature, in display order.
  static const std::vector<ExperimentalFeature>& All();
};

// The switches of one profile, as read from experimental.json.
struct ExperimentalSettingsRead {
  bool readable = true;
  // Every boolean switch found for the profile, unknown ids included.
  std::map<std::string, bool> features;
  std::optional<std::string> problem;

  // Readable, no switches: where there is no profile to read for.
  static const ExperimentalSettingsRead& Empty();

  // True only for a switch present and true; callers that honour a
  // feature's default check presence themselves.
  bool IsEnabled(std::string_view id) const;

  bool operator==(const ExperimentalSettingsRead&) const = default;
};

// Reads experimental.json under the configuration root afresh at every call.
class ExperimentalSettingsStore {
 public:
  explicit ExperimentalSettingsStore(ConfigRoot root) : root_(std::move(root)), path_(root_.Path("experimental.json")) {}

  ExperimentalSettingsRead Load(std::string_view profile_name) const;
  const std::string& path() const { return path_; }

 private:
  ConfigRoot root_;
  std::string path_;
};

}  // namespace drav
