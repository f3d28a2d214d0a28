#include "daemon/host/legacy_prompt_files.h"
#include "core/fs/no_follow_tree.h"

#include <sys/stat.h>

#include <filesystem>

namespace drav {

Result<void> LegacyPromptFiles::Sweep(const std::string& state_directory) {
  const std::string path = (std::filesystem::path(state_directory) / "prompts").string();
  struct stat info {};
  // A link to a directory counts as a directory here, but only the link goes.
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  return NoFollowTree::Delete(path);
}

}  // namespace drav
