#pragma once

// Where Mistral Vibe keeps its files: VIBE_HOME unless blank, else
// <home>/.vibe.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

class MistralVibePaths {
 public:
  MistralVibePaths(std::string_view home, const std::optional<std::string>& vibe_home);

  const std::string& Home() const { return home_; }
  std::string HooksToml() const;
  std::string ConfigToml() const;
  std::string ModelCatalogCacheJson() const;
  std::string ExperimentCacheJson() const;
  std::string ManagedConfigCacheJson() const;
  // logs/session
  std::string SessionLogsDir() const;
  // Home exists and holds config.toml or logs/session.
  bool HasUserData() const;

  bool operator==(const MistralVibePaths&) const = default;

 private:
  std::string home_;
};

}  // namespace drav
