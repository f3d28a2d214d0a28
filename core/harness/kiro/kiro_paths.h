#pragma once

// Where Kiro and Kiro Crew keep their files. Unlike most vendors' variables,
// KIRO_HOME and KIROCREW_HOME count whenever they have characters: a value
// of spaces is used as it stands.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

class KiroPaths {
 public:
  // KIRO_HOME unless empty, else <home>/.kiro.
  KiroPaths(std::string_view home, const std::optional<std::string>& kiro_home);

  const std::string& Home() const { return home_; }
  std::string AgentsDir() const;
  // agents/drav.json: our cloned agent file.
  std::string DravAgentJson() const;
  bool HasUserData() const;

  bool operator==(const KiroPaths&) const = default;

 private:
  std::string home_;
};

class KiroCrewPaths {
 public:
  // KIROCREW_HOME unless empty, else <home>/.kiro/crew; the hooks folder is
  // always <home>/.kiro/hooks, whatever KIRO_HOME says.
  KiroCrewPaths(std::string_view home, const std::optional<std::string>& kirocrew_home);

  const std::string& Root() const { return root_; }
  const std::string& HooksDir() const { return hooks_dir_; }

  bool operator==(const KiroCrewPaths&) const = default;

 private:
  std::string root_;
  std::string hooks_dir_;
};

}  // namespace drav
