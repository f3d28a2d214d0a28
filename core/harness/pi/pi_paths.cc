#include "core/harness/pi/pi_paths.h"

#include "core/base/unicode_space.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"

namespace drav {
namespace {

std::string ExpandHome(std::string_view home, const std::string& path) {
  if (path == "~") return std::string(home);
  if (path.starts_with("~/") || path.starts_with("~\\")) return JoinPath(home, path.substr(2));
  return path;
}

}  // namespace

PiPaths::PiPaths(std::string_view home, const std::optional<std::string>& agent_dir)
    : pi_dir_(JoinPath(home, ".pi")),
      agent_dir_(agent_dir && !IsBlankText(*agent_dir) ? ExpandHome(home, *agent_dir) : JoinPath(pi_dir_, "agent")) {}

std::string PiPaths::ExtensionsDir() const { return JoinPath(agent_dir_, "extensions"); }
std::string PiPaths::DravExtension() const { return JoinPath(ExtensionsDir(), "drav.ts"); }
std::string PiPaths::AuthJson() const { return JoinPath(agent_dir_, "auth.json"); }
std::string PiPaths::ModelsJson() const { return JoinPath(agent_dir_, "models.json"); }
bool PiPaths::HasUserData() const { return IsExistingDirectory(agent_dir_); }

}  // namespace drav
