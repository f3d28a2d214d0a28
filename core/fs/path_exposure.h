#pragma once

// Who besides the daemon's user can change what a path means: directories
// on the way that others may write to, links met on the way, and owners.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

inline constexpr mode_t kGroupWriteBit = 0020;
inline constexpr mode_t kGroupSearchBit = 0010;
inline constexpr mode_t kOtherWriteBit = 0002;
inline constexpr mode_t kOtherSearchBit = 0001;
inline constexpr mode_t kStickyBit = 01000;
inline constexpr mode_t kGroupOtherMask = 0077;

struct DirectoryExposure {
  static constexpr int kMaxDepth = 20;

  // Directories whose write access decides the path's safety, once each:
  // the chain from the resolved path up to "/", the chain from the path as
  // given (made full), then the chain from the directory of each link met.
  static std::vector<std::string> Ancestors(std::string_view path);
  // The ancestors without the sticky bit that let the group (kGroupWriteBit
  // in `mask`) or others (kOtherWriteBit in `mask`) write and search them.
  static std::vector<std::string> GrantingWrite(std::string_view path, mode_t mask);
  // The symbolic links met while resolving the path, in order.
  static std::vector<std::string> Links(std::string_view path);
  // True when the path is a link whose directory lacks the sticky bit.
  static bool IsLinkOutsideStickyDirectory(std::string_view path);
};

// Owners read with lstat(2), as a BSD `stat -f` would report them.
struct FileOwner {
  static bool Available() { return true; }
  static std::optional<uid_t> Of(std::string_view path);
  static std::optional<gid_t> GroupOf(std::string_view path);
  static uid_t EffectiveUserId();
  // The account and group names of the system's databases; the id in
  // decimal when it has no name there.
  static std::string UserName(uid_t uid);
  static std::string GroupName(gid_t gid);
};

}  // namespace drav
