#pragma once

// Where Grok keeps its files: GROK_HOME unless blank, else <home>/.grok.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

class GrokPaths {
 public:
  GrokPaths(std::string_view home, const std::optional<std::string>& grok_home);

  const std::string& Home() const { return home_; }
  std::string HooksDir() const;
  // hooks/drav.json: our own hooks file.
  std::string DravHooksJson() const;
  std::string ConfigToml() const;
  std::string SessionsDir() const;
  // Home exists and holds config.toml or the sessions folder.
  bool HasUserData() const;

  bool operator==(const GrokPaths&) const = default;

 private:
  std::string home_;
};

}  // namespace drav
