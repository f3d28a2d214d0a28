/*
 * Supports whole-file replacement around the writer itself: it follows a link to the file behind
 * it, finds leftover temporaries, reads a file's mode and renames. The search for leftovers
 * resolves the target first, if asked to, because temporaries lie beside the real file and not
 * beside the link.
 */
#include "core/config/atomic_file.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "core/fs/atomic_write.h"
#include "core/fs/path_text.h"

namespace drav {

std::pair<std::string, std::string> AtomicFile::Temporaries(const std::string& target, bool follow_links) {
  const std::string full = FullPath(follow_links ? Destination(target) : target);
  const size_t slash = full.rfind('/');
  return {ParentPath(full), DefaultTemporaryPattern(std::string_view(full).substr(slash + 1))};
}

std::vector<std::string> AtomicFile::ListTemporaries(const std::string& target, bool follow_links) {
  const auto [directory, pattern] = Temporaries(target, follow_links);
  std::vector<std::string> found;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return found;
  while (const struct dirent* entry = ::readdir(listing)) {
    // Some file systems report no entry type, so DT_UNKNOWN is let through and the name pattern
    // decides alone.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (::fnmatch(pattern.c_str(), entry->d_name, FNM_PERIOD) == 0) found.push_back(directory + "/" + entry->d_name);
  }
  ::closedir(listing);
  return found;
}

std::string AtomicFile::Destination(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

std::optional<mode_t> AtomicFile::ExistingMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Drops the file type and keeps the set-id and sticky bits: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

Result<void> AtomicFile::Rename(const std::string& source, const std::string& target) {
  if (std::rename(source.c_str(), target.c_str()) != 0) return Error::FromErrno(errno, "Cannot rename", source);
  return {};
}

}  // namespace drav
