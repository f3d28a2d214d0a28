/*
 * Copies a source tree level by level into a directory that already exists. CopySnapshotLevel
 * lists one directory, calls itself for subdirectories, passes other non-link entries to
 * CopyRegularFile and puts each link's text to IsAdmissibleLinkTarget. The relative prefix grows
 * with depth and serves both as the path in reports and as the starting point of the link check.
 * The first error ends the walk, and removing the partial copy is left to the caller.
 */
#include "daemon/worktrees/standalone_snapshot_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/base/ascii_text.h"
#include "core/fs/path_text.h"
#include "core/fs/unique_fd.h"

namespace drav {

namespace {

bool ContainsMarkerFile(const std::string& directory, const std::string& marker) {
  struct stat info {};
  return ::lstat(JoinPath(directory, marker).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool StandaloneSnapshotCopy::NeverEscapes(std::string_view relative_directory, std::string_view target,
                                          std::string_view separators) {
  // The depth may never drop below zero, not even midway. From "a/b", "../../c" goes 2, 1, 0, 1
  // and passes; "../../../a" reaches -1 and fails, wherever it would end.
  int depth = 0;
  for (std::string_view text : {relative_directory, target}) {
    size_t at = 0;
    while (at <= text.size()) {
      size_t end = text.find_first_of(separators, at);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view piece = text.substr(at, end - at);
      at = end + 1;
      if (piece.empty() || piece == ".") continue;
      if (piece == "..") {
        if (--depth < 0) return false;
      } else {
        ++depth;
      }
    }
  }
  return true;
}

bool StandaloneSnapshotCopy::IsAdmissibleLinkTarget(std::string_view relative_directory, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
  // Refuses drive forms such as "C:x", and with them any relative target whose second character is
  // a colon.
  if (target.size() >= 2 && target[1] == ':') return false;
  // Both readings must pass. At the root, "..\x" is one plain name when split at "/" but climbs
  // when split at "\" too; "a\b/../../x" climbs only in the first reading.
  return NeverEscapes(relative_directory, target, "/") && NeverEscapes(relative_directory, target, "/\\");
}

Result<void> StandaloneSnapshotCopy::CopyRegularFile(const std::string& source, const std::string& destination) {
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) return Error::FromErrno(errno, "Cannot examine", source);
  if (info.st_size == 0) {
    UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return Error::FromErrno(errno, "Cannot create", destination);
    // The mode given to open is narrowed by the umask, so the source's permission bits are set
    // explicitly afterwards.
    if (::fchmod(out.get(), info.st_mode & 07777) != 0) return Error::FromErrno(errno, "Cannot set the mode of", destination);
    return {};
  }
  std::error_code error;
  // With no options set, an existing destination is an error rather than being overwritten.
  std::filesystem::copy_file(source, destination, std::filesystem::copy_options::none, error);
  if (error) return Error::FromErrno(error.value(), "Cannot copy to", destination);
  return {};
}

Result<void> StandaloneSnapshotCopy::CopySnapshotLevel(const std::string& source_directory,
                                                       const std::string& destination_directory,
                                                       const std::string& relative_prefix,
                                                       const std::string& marker_name, ISkippedLinkReport& report) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(source_directory.c_str()), ::closedir);
  if (!listing) return Error::FromErrno(errno, "Cannot list", source_directory);
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return Error::FromErrno(errno, "Cannot list", source_directory);
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (EqualsIgnoreAsciiCase(name, ".git") || name == marker_name) continue;
    const std::string source = JoinPath(source_directory, name);
    const std::string destination = JoinPath(destination_directory, name);
    const std::string relative = relative_prefix.empty() ? name : relative_prefix + "/" + name;
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) return Error::FromErrno(errno, "Cannot examine", source);
    if (S_ISLNK(info.st_mode)) {
      std::optional<std::string> target = ReadLinkText(source);
      if (target && IsAdmissibleLinkTarget(relative_prefix, *target)) {
        if (::symlink(target->c_str(), destination.c_str()) != 0) {
          return Error::FromErrno(errno, "Cannot create the link", destination);
        }
      } else {
        report.SkippedLink(relative, target.value_or("<unreadable>"));
      }
    } else if (S_ISDIR(info.st_mode)) {
      // Skipping the directory that holds the marker keeps the copy from descending into its own
      // output. Only children are tested, so a marker lying directly in the top directory is left
      // out by name instead.
      if (ContainsMarkerFile(source, marker_name)) continue;
      if (::mkdir(destination.c_str(), 0777) != 0) return Error::FromErrno(errno, "Cannot create", destination);
      if (Result<void> copied = CopySnapshotLevel(source, destination, relative, marker_name, report); !copied) {
        return copied;
      }
    } else {
      if (Result<void> copied = CopyRegularFile(source, destination); !copied) return copied;
    }
  }
  return {};
}

}  // namespace drav
