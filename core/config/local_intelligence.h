#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config/config_root.h"
#include "core/config/local_state.h"
#include "core/json/record.h"

namespace drav {

// The user's choice of who runs background models for one local installation.
struct LocalIntelligenceRecord {
  std::string installation_id;
  std::optional<std::string> mode;

  // "local_agent" or "provider", exactly.
  bool RunsModels() const { return mode == "local_agent" || mode == "provider"; }

  // The record of local-intelligence-v1.json for `installation_id`; no mode
  // when the file is missing, unreadable, malformed or for another
  // installation. Never fails.
  static LocalIntelligenceRecord For(const ConfigRoot& root, std::string_view installation_id);

  struct Wire {
    std::optional<std::string> installation_id;
    std::optional<std::string> mode;
    bool operator==(const Wire&) const = default;
    static constexpr auto kJson = json::Record("LocalIntelligenceRecord.Wire",
                                               json::Member("installation_id", &Wire::installation_id),
                                               json::Member("mode", &Wire::mode));
  };

  bool operator==(const LocalIntelligenceRecord&) const = default;
};

// Whether the daemon may run background models for its server: always for
// an ordinary server, for the local installation only when its recorded
// choice runs models, never for a retired or undeterminable one. Reads the
// files afresh at every question.
class LocalIntelligenceGate {
 public:
  static constexpr std::string_view kRefusalReason =
      "background intelligence is not set up for this local installation";

  static LocalIntelligenceGate For(ConfigRoot config_root, LocalRoot local_root) {
    return LocalIntelligenceGate(std::move(config_root), std::move(local_root));
  }
  bool Allows(const std::optional<std::string>& server_url) const;

 private:
  LocalIntelligenceGate(ConfigRoot config_root, LocalRoot local_root)
      : config_root_(std::move(config_root)), local_root_(std::move(local_root)) {}
  ConfigRoot config_root_;
  LocalRoot local_root_;
};

}  // namespace drav
