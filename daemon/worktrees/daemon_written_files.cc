/*
 * Tells the daemon's own edits in a checkout from the agent's by comparing content stamps.
 * StampDaemonPaths makes a map of the kind RecordDaemonBaseline takes as `before`; that method
 * writes a baseline into the worktree's git directory, and IsDaemonEdit and HiddenEdits later hold
 * files against it. Doubt falls on the agent's side: a path that cannot be stamped gets the agent
 * marker or counts as an edit. Only a checkout whose `.git` is a regular file can have a baseline.
 */
#include "daemon/worktrees/daemon_written_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/ascii_text.h"
#include "core/base/sha256_hex.h"
#include "core/fs/atomic_write.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/fs/unique_fd.h"
#include "core/git/git_repository.h"

namespace drav {

namespace {

std::string UpperHex(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Reads until `buffer` is full or the file ends.
Result<size_t> FillBlock(int fd, char* buffer, size_t size, const std::string& path) {
  // A count below `size` means the end of the file, not just a short read; ContentStamp and
  // SameContent end their loops on that.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "Cannot read", path);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool IsRegularNoLink(const std::string& path, struct stat& info) {
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// A path outside this list gets no stamp, so an untracked file there passes as the daemon's only
// by matching the source repository's file.
const std::array<std::string_view, 11>& DaemonWrittenFiles::DaemonWrittenPaths() {
  static constexpr std::array<std::string_view, 11> kPaths = {
      ".mcp.json",         ".cursor/mcp.json",         ".gemini/settings.json", ".kiro/settings/mcp.json",
      ".vscode/mcp.json",  ".github/mcp.json",         ".github/copilot/mcp.json", ".copilot/mcp.json",
      ".copilot/mcp-config.json", ".codex/config.toml", ".claude/settings.local.json"};
  return kPaths;
}

// A link is stamped by its target text and not followed. A directory or special file gets the same
// stamp as nothing at all.
Result<std::string> DaemonWrittenFiles::ContentStamp(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // ENOTDIR means that a parent such as ".cursor" is itself a file, so nothing can exist at this
    // path.
    if (errno == ENOENT || errno == ENOTDIR) return std::string(kAbsentStamp);
    return Error::FromErrno(errno, "Cannot examine", path);
  }
  if (S_ISLNK(info.st_mode)) {
    std::optional<std::string> target = ReadLinkText(path);
    if (!target) return Error::FromErrno(errno, "Cannot read the link", path);
    return "link:" + *target;
  }
  if (!S_ISREG(info.st_mode)) return std::string(kAbsentStamp);
  Result<UniqueFd> fd = OpenRegularFileForRead(path, false);
  if (!fd) return fd.error();
  Sha256Stream hash;
  char buffer[kCompareBlock];
  for (;;) {
    Result<size_t> got = FillBlock(fd->get(), buffer, sizeof buffer, path);
    if (!got) return got.error();
    hash.Update(std::string_view(buffer, *got));
    // A file whose size is an exact multiple of the block takes one more read, which returns 0 and
    // ends the loop.
    if (*got < sizeof buffer) break;
  }
  std::optional<std::string> digest = hash.FinishHex();
  if (!digest) return Error::Make(ErrorReason::kIo, "The SHA-256 of '" + path + "' could not be computed.");
  return UpperHex(*digest);
}

std::optional<std::string> DaemonWrittenFiles::SafeStamp(const std::string& path) {
  Result<std::string> stamp = ContentStamp(path);
  if (!stamp) return std::nullopt;
  return *stamp;
}

StampMap DaemonWrittenFiles::StampDaemonPaths(const std::string& checkout_root) {
  StampMap stamps;
  for (std::string_view relative : DaemonWrittenPaths()) {
    std::optional<std::string> stamp = SafeStamp(JoinPath(checkout_root, relative));
    stamps[std::string(relative)] = stamp.value_or(std::string(kAgentMarker));
  }
  return stamps;
}

std::optional<std::string> DaemonWrittenFiles::GitDirOf(const std::string& checkout_root) {
  struct stat info {};
  // In an ordinary repository `.git` is a directory, so the answer is none: nothing is recorded
  // there and no baseline is found.
  if (!IsRegularNoLink(JoinPath(checkout_root, ".git"), info)) return std::nullopt;
  return GitRepository::LinkedGitDirOf(checkout_root);
}

// Settles for each path whose content it holds before recording it. Without `before`, the paths
// are recorded as they stand now and earlier agent markers are dropped; with it, a marker once
// recorded stays.
Result<void> DaemonWrittenFiles::RecordDaemonBaseline(const std::string& checkout_root,
                                                      const std::optional<StampMap>& before) {
  const std::optional<std::string> git_dir = GitDirOf(checkout_root);
  if (!git_dir) return {};
  std::optional<StampMap> previous;
  if (before) {
    Result<std::optional<StampMap>> read = ReadDaemonBaseline(checkout_root);
    if (!read) return read.error();
    previous = std::move(*read);
  }
  std::string text;
  for (std::string_view relative_view : DaemonWrittenPaths()) {
    const std::string relative(relative_view);
    bool agents = false;
    if (before) {
      auto stamp_before = before->find(relative);
      const std::string was = stamp_before == before->end() ? std::string(kAgentMarker) : stamp_before->second;
      auto entry = previous ? previous->find(relative) : StampMap::const_iterator();
      if (previous && entry != previous->end()) {
        // The path is the agent's if already marked, or if what stood there before differs from
        // the last record: with AB12 recorded and CD34 found, the marker is written.
        agents = entry->second == kAgentMarker || was != entry->second;
      } else {
        // With no earlier record, whatever was already there is taken to be the agent's.
        agents = was != kAbsentStamp;
      }
    }
    std::string value(kAgentMarker);
    if (!agents) value = SafeStamp(JoinPath(checkout_root, relative)).value_or(std::string(kAgentMarker));
    text += relative + "\t" + value + "\n";
  }
  // Failures leave an old or missing baseline, which only ever counts more
  // as the agent's.
  (void)WriteFileAtomic(JoinPath(*git_dir, kBaselineFileName), text, AtomicWriteOptions{.mode = 0600});
  return {};
}

Result<std::optional<StampMap>> DaemonWrittenFiles::ReadDaemonBaseline(const std::string& checkout_root) {
  const std::optional<std::string> git_dir = GitDirOf(checkout_root);
  if (!git_dir) return std::optional<StampMap>();
  Result<std::string> text = SharedFileText::ReadAllTextShared(JoinPath(*git_dir, kBaselineFileName));
  if (!text) return std::optional<StampMap>();
  StampMap map;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    // A path named twice is an error and not a case of the last one winning, since the two values
    // could give opposite verdicts on an edit.
    if (!map.emplace(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))).second) {
      return Error::Make(ErrorReason::kArgument, "The daemon baseline of '" + checkout_root + "' names '" +
                                                std::string(line.substr(0, tab)) + "' twice.");
    }
  }
  return std::optional<StampMap>(std::move(map));
}

bool DaemonWrittenFiles::IsDaemonEdit(const WorktreeInfo& worktree, const std::optional<StampMap>& baseline,
                                      const PorcelainEntry& entry) {
  // The code's first character stands for the index and the second for the working tree: " M" is
  // an unstaged change, "M " a staged one.
  const bool working_tree_only = !entry.code.empty() && entry.code[0] == ' ';
  const bool untracked = entry.code == "??";
  if (baseline) {
    if (auto recorded = baseline->find(entry.path); recorded != baseline->end()) {
      // The stamp describes the working tree and says nothing of staged content, so a staged
      // change to a recorded path counts as the agent's.
      if (!working_tree_only && !untracked) return false;
      std::optional<std::string> stamp = SafeStamp(JoinPath(worktree.path, entry.path));
      return stamp && *stamp == recorded->second;
    }
  }
  // Without a record, an untracked file is the daemon's only if it equals, byte for byte, the file
  // at the same path in the source repository. The size test below spares reading files that
  // cannot match.
  if (!untracked) return false;
  const std::string source = JoinPath(worktree.SourceRepo(), entry.path);
  const std::string copy = JoinPath(worktree.path, entry.path);
  struct stat source_info {};
  struct stat copy_info {};
  if (!IsRegularNoLink(source, source_info) || !IsRegularNoLink(copy, copy_info)) return false;
  if (source_info.st_size != copy_info.st_size) return false;
  Result<bool> same = SameContent(source, copy);
  return same && *same;
}

Result<bool> DaemonWrittenFiles::SameContent(const std::string& a, const std::string& b) {
  UniqueFd first(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  if (!first.valid()) return Error::FromErrno(errno, "Cannot open", a);
  UniqueFd second(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!second.valid()) return Error::FromErrno(errno, "Cannot open", b);
  char left[kCompareBlock];
  char right[kCompareBlock];
  for (;;) {
    Result<size_t> got_left = FillBlock(first.get(), left, sizeof left, a);
    if (!got_left) return got_left.error();
    Result<size_t> got_right = FillBlock(second.get(), right, sizeof right, b);
    if (!got_right) return got_right.error();
    // Both sides arrive in full blocks until they end, so unequal counts mean unequal lengths.
    if (*got_left != *got_right) return false;
    if (std::memcmp(left, right, *got_left) != 0) return false;
    if (*got_left < kCompareBlock) return true;
  }
}

int64_t DaemonWrittenFiles::HiddenEdits(const std::string& checkout_root, const std::optional<StampMap>& baseline,
                                        std::string_view ls_files_output, bool ignore_case) {
  // A path with no record is expected to be absent, so files a sparse checkout leaves out do not
  // count, while one present on disk does. The exact name is tried before the search that ignores
  // case.
  auto lookup = [&](const std::string& path) -> std::string {
    if (!baseline) return std::string(kAbsentStamp);
    if (auto found = baseline->find(path); found != baseline->end()) return found->second;
    if (ignore_case) {
      for (const auto& [key, value] : *baseline) {
        if (EqualsIgnoreAsciiCase(key, path)) return value;
      }
    }
    return std::string(kAbsentStamp);
  };
  int64_t count = 0;
  size_t at = 0;
  while (at < ls_files_output.size()) {
    size_t end = ls_files_output.find('\0', at);
    if (end == std::string_view::npos) end = ls_files_output.size();
    const std::string_view piece = ls_files_output.substr(at, end - at);
    at = end + 1;
    // Entries are a tag, a space and a path, and "S" is git's tag for skip-worktree. Of "H a.txt"
    // and "S .mcp.json", only ".mcp.json" is examined.
    if (piece.size() < 2 || piece.substr(0, 2) != "S ") continue;
    const std::string path(piece.substr(2));
    const std::optional<std::string> stamp = SafeStamp(JoinPath(checkout_root, path));
    if (!stamp || *stamp != lookup(path)) ++count;
  }
  return count;
}

}  // namespace drav
