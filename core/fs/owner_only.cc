/*
 * Creates directories and files for the current user alone, and decides what to do when a
 * directory already exists. The directory operations share CreateDirectories and differ in what
 * follows: Ensure refuses foreign or shared directories and tightens the rest, EnsureExclusive
 * tightens what the user owns, CreateVerified only checks, and CreateMissing stops after creation.
 */
#include "core/fs/owner_only.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/fs/path_exposure.h"
#include "core/fs/path_text.h"

namespace drav {
namespace {

// Creates every missing directory of `path` with 0700; existing ones are
// left as they are.
Result<void> CreateDirectories(const std::string& path) {
  // An empty start keeps a relative path relative to the working directory.
  std::string prefix = IsAbsolutePath(path) ? "/" : "";
  for (const std::string& segment : SplitPath(path)) {
    prefix = JoinPath(prefix, segment);
    struct stat st;
    // stat follows links, so a link to a directory counts as existing. So does a plain file, which
    // is why callers examine the final path themselves.
    if (::stat(prefix.c_str(), &st) == 0) continue;
    // EEXIST is tolerated because another process may create the directory between the stat and
    // this call.
    if (::mkdir(prefix.c_str(), kOwnerOnlyDirectoryMode) != 0 && errno != EEXIST) {
      return Error::FromErrno(errno, "Cannot create directory", prefix);
    }
  }
  return {};
}

}  // namespace

Result<void> OwnerOnlyDirectory::CreateMissing(const std::string& path) { return CreateDirectories(path); }

std::string DescribeMode(mode_t mode) {
  static constexpr std::array<const char*, 12> kBitNames = {
      "OtherExecute", "OtherWrite", "OtherRead",   "GroupExecute", "GroupWrite", "GroupRead",
      "UserExecute",  "UserWrite",  "UserRead",    "StickyBit",    "SetGroup",   "SetUser"};
  std::string text;
  for (size_t bit = 0; bit < kBitNames.size(); ++bit) {
    // Bit 0 is execute for others and bit 11 is set-user. Mode 0640 has bits 5, 7 and 8 set,
    // giving "GroupRead, UserWrite, UserRead".
    if ((mode & (mode_t{1} << bit)) == 0) continue;
    if (!text.empty()) text += ", ";
    text += kBitNames[bit];
  }
  return text.empty() ? "None" : text;
}

Result<void> OwnerOnlyDirectory::Ensure(const std::string& path) {
  if (auto created = CreateDirectories(path); !created) return created;
  // The checks and the mode change all go through this descriptor, so they apply to one directory
  // even if the path is replaced meanwhile.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "Cannot open directory", path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "Cannot examine directory", path);
  // Someone else's directory, or a shared one (/tmp and its like), is named
  // by mistake: taking it over would change it for everyone who uses it.
  auto refuse = [&](std::string why) {
    Error error = Error::Make(OwnerOnlyReason::kUnsafeDirectory, "Refusing to use '" + path + "' as a private directory: " +
                                                            why + " (mode " + DescribeMode(st.st_mode & 07777) + ").");
    error.system = std::make_error_code(std::errc::operation_not_permitted);
    error.subject = path;
    return error;
  };
  if (st.st_uid != ::geteuid()) return refuse("it is not owned by the current user");
  if ((st.st_mode & (S_ISVTX | S_IWOTH)) != 0) return refuse("it is sticky or writable by everyone");
  // Reached only after both refusals, so a directory that is turned down keeps its mode.
  if (::fchmod(fd.get(), kOwnerOnlyDirectoryMode) != 0) return Error::FromErrno(errno, "Cannot set mode of", path);
  return {};
}

Result<void> OwnerOnlyDirectory::EnsureExclusive(const std::string& path) {
  if (auto created = CreateDirectories(path); !created) return created;
  struct stat st;
  // lstat reports a link as a link, so one that points to a directory fails the S_ISDIR test
  // below.
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "Cannot examine directory", path);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    Error error = Error::Make(OwnerOnlyReason::kUnsafeDirectory,
                              "'" + path + "' is not a directory owned by the current user.");
    error.system = std::make_error_code(std::errc::operation_not_permitted);
    error.subject = path;
    return error;
  }
  if ((st.st_mode & kGroupOtherMask) != 0 && ::chmod(path.c_str(), kOwnerOnlyDirectoryMode) != 0) {
    return Error::FromErrno(errno, "Cannot set mode of", path);
  }
  return {};
}

Result<void> OwnerOnlyDirectory::CreateVerified(const std::string& path, mode_t* refused_mode) {
  if (auto created = CreateDirectories(path); !created) return created;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "Cannot examine directory", path);
  if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "Not a directory", path);
  if ((st.st_mode & kGroupOtherMask) != 0) {
    // Written only on this refusal; on success or any other error the caller's variable keeps its
    // value.
    if (refused_mode != nullptr) *refused_mode = st.st_mode & 07777;
    Error error = Error::Make(OwnerOnlyReason::kNotOwnerOnly,
                              "'" + path + "' is mode " + DescribeMode(st.st_mode & 07777) + ", not owner-only.");
    error.system = std::make_error_code(std::errc::operation_not_permitted);
    error.subject = path;
    return error;
  }
  return {};
}

Result<UniqueFd> OwnerOnlyFile::CreateNew(const std::string& path) {
  // O_EXCL makes creation fail if anything has the name, so an existing file is never opened or
  // truncated. The mode applies at creation, leaving no moment with wider access.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnlyFileMode));
  if (!fd.valid()) return Error::FromErrno(errno, "Cannot create", path);
  return fd;
}

}  // namespace drav
