#pragma once

// Where the Pi coding agent keeps its files: <home>/.pi/agent, or the
// directory PI_CODING_AGENT_DIR names ("~" standing for the home). Nothing
// here touches the disk except HasUserData.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

class PiPaths {
 public:
  // A blank `agent_dir` counts as absent.
  PiPaths(std::string_view home, const std::optional<std::string>& agent_dir);

  const std::string& PiDir() const { return pi_dir_; }
  const std::string& AgentDir() const { return agent_dir_; }
  std::string ExtensionsDir() const;
  // The tool's own Pi extension.
  std::string DravExtension() const;
  std::string AuthJson() const;
  std::string ModelsJson() const;
  // AgentDir exists as a directory.
  bool HasUserData() const;

  bool operator==(const PiPaths&) const = default;

 private:
  std::string pi_dir_;
  std::string agent_dir_;
};

}  // namespace drav
