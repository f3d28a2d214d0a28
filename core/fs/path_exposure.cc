/*
 * Finds the directories, links and owners that decide who could change what a path refers to.
 * ResolveRecordingLinks does the walking: it turns a full path into its resolved form and collects
 * the links it passes. Ancestors builds its list of directories from both results, GrantingWrite
 * filters that list by mode bits, and Links returns the collected links alone. FileOwner stands
 * apart and answers from lstat and the system's account databases. Nothing is cached, so an answer
 * describes the file system at the time of the call.
 */
#include "core/fs/path_exposure.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"

namespace drav {
namespace {

// Follows links one hop at a time, recording each link met, so that the
// directories holding those links can be checked too.
std::string ResolveRecordingLinks(const std::string& full, int depth, std::vector<std::string>& links) {
  // The limit also ends loops: a link /a that points to /a is recorded at depths 0 to 20 and then
  // comes back unresolved, so `links` can hold duplicates.
  if (depth > DirectoryExposure::kMaxDepth) return full;
  std::string result = "/";
  for (const std::string& segment : SplitPath(full)) {
    std::string candidate = JoinPath(result, segment);
    std::optional<std::string> target;
    if (PathEvidence::IsLink(candidate)) target = ReadLinkText(candidate);
    if (!target) {
      result = std::move(candidate);
      continue;
    }
    links.push_back(candidate);
    // A relative target counts from the directory holding the link: /srv/a/cur with target ../b
    // becomes /srv/b, and the later segments are then joined to that.
    std::string target_full = FullPath(IsAbsolutePath(*target) ? *target : JoinPath(ParentPath(candidate), *target));
    result = ResolveRecordingLinks(target_full, depth + 1, links);
  }
  return result;
}

std::optional<mode_t> ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode;
}

std::optional<struct stat> LinkStat(std::string_view path) {
  struct stat st;
  if (::lstat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

std::vector<std::string> DirectoryExposure::Ancestors(std::string_view path) {
  const std::string full = FullPath(path);
  std::vector<std::string> links;
  std::vector<std::string> starts{ResolveRecordingLinks(full, 0, links), full};
  for (const std::string& link : links) starts.push_back(ParentPath(link));

  std::vector<std::string> ancestors;
  std::set<std::string> seen;
  for (const std::string& start : starts) {
    std::string directory = start;
    while (true) {
      // `seen` drops repeats while the vector keeps the order of first meeting.
      if (seen.insert(directory).second) ancestors.push_back(directory);
      if (directory == "/") break;
      directory = ParentPath(directory);
    }
  }
  return ancestors;
}

std::vector<std::string> DirectoryExposure::GrantingWrite(std::string_view path, mode_t mask) {
  std::vector<std::string> granting;
  for (std::string& directory : Ancestors(path)) {
    std::optional<mode_t> mode = ModeOf(directory);
    if (!mode || (*mode & kStickyBit) != 0) continue;
    // Creating or renaming entries takes search permission as well as write, so mode 0720 does not
    // count for the group, while 0730 does.
    const bool group = (mask & kGroupWriteBit) != 0 && (*mode & kGroupWriteBit) != 0 && (*mode & kGroupSearchBit) != 0;
    const bool other = (mask & kOtherWriteBit) != 0 && (*mode & kOtherWriteBit) != 0 && (*mode & kOtherSearchBit) != 0;
    if (group || other) granting.push_back(std::move(directory));
  }
  return granting;
}

std::vector<std::string> DirectoryExposure::Links(std::string_view path) {
  std::vector<std::string> links;
  ResolveRecordingLinks(FullPath(path), 0, links);
  return links;
}

bool DirectoryExposure::IsLinkOutsideStickyDirectory(std::string_view path) {
  if (!PathEvidence::IsLink(path)) return false;
  std::optional<mode_t> mode = ModeOf(ParentPath(FullPath(path)));
  return mode && (*mode & kStickyBit) == 0;
}

std::optional<uid_t> FileOwner::Of(std::string_view path) {
  if (auto st = LinkStat(path)) return st->st_uid;
  return std::nullopt;
}

std::optional<gid_t> FileOwner::GroupOf(std::string_view path) {
  if (auto st = LinkStat(path)) return st->st_gid;
  return std::nullopt;
}

uid_t FileOwner::EffectiveUserId() { return ::geteuid(); }

std::string FileOwner::UserName(uid_t uid) {
  // The strings `entry` points to live in this buffer, so the name is copied into the result
  // before the buffer goes.
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && *found->pw_name != '\0') {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string FileOwner::GroupName(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry;
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->gr_name != nullptr && *found->gr_name != '\0') {
    return found->gr_name;
  }
  return std::to_string(gid);
}

}  // namespace drav
