/*
 * Builds a separate git repository that holds the files of a source working tree as they stand,
 * and fails if the source changes meanwhile. One attempt reads HEAD and the staged listing, clones
 * through a bundle, hashes the listed files into a manifest, copies and prunes from it, then reads
 * the source again and compares. The manifest is the shared state: the copy, the pruning, the
 * destination check and the final comparison all work from it. Case sensitivity is probed in the
 * cloned destination, so the clone has to precede the exclusion plan and the manifest. Git runs as
 * child processes, while file work is spread over a few pool threads.
 */
#include "daemon/worktrees/independent_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>

#include "core/async/await_all.h"
#include "core/async/thread_pool.h"
#include "core/base/ascii_text.h"
#include "core/base/sha256_hex.h"
#include "core/base/utf8.h"
#include "core/fs/contained_path.h"
#include "core/fs/path_text.h"
#include "core/fs/secure_random.h"
#include "core/fs/unique_fd.h"
#include "daemon/worktrees/contained_tree.h"
#include "daemon/worktrees/review_context_generations.h"
#include "daemon/worktrees/worktree_hardening.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// The internal failure of one attempt whose source moved under it; the retry
// wrapper turns the second one into kReasonSourceChanged.
constexpr std::string_view kSourceMoved = "borrowed_snapshot_source_moved";
// Size of the stack buffers used for hashing and for the fallback copy; 10000 bytes arrive as
// reads of 4096, 4096 and 1808 when none comes back short.
constexpr size_t kStreamBuffer = 4096;

// The marker is both code and message. BuildIndependentSnapshotAsync compares the code to decide
// on a retry, so a moved source reported with any other error would end the build at once.
Error SourceMoved() { return Error::Make(kSourceMoved, std::string(kSourceMoved)); }

// `contained` is true for runs inside the source or its submodules and false for runs in the
// destination or its parent. The output bound is the one for listings, since the same spec serves
// ls-files.
GitRunSpec SnapshotSpec(std::string directory, bool contained, std::vector<GitConfigOverride> overrides = {}) {
  GitRunSpec spec;
  spec.directory = std::move(directory);
  spec.timeout = GitRunner::kGitTimeout;
  spec.contained = contained;
  spec.overrides = std::move(overrides);
  spec.max_output_bytes = GitRunner::kListingOutputBytes;
  return spec;
}

// Lowers A to Z and leaves every other byte alone, so "Src/É.TXT" becomes "src/É.txt". Names that
// differ in the case of a non-ASCII letter therefore keep different keys.
std::string FoldAscii(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// A bare prefix test that knows nothing of separators: "src" also matches "srclib/a". Callers
// check for a '/' right after the prefix themselves.
bool StartsWithPath(std::string_view path, std::string_view prefix, bool case_sensitive) {
  if (path.size() < prefix.size()) return false;
  return ReviewContextManifest::AsciiPathEquals(path.substr(0, prefix.size()), prefix, case_sensitive);
}

bool IsStrictUtf8(std::string_view bytes) { return json::IsValidUtf8(bytes); }

// Copies each record out, so the result does not depend on `bytes` staying alive. A failure of the
// reader discards the records gathered so far.
Result<std::vector<std::string>> SplitRecords(std::string_view bytes) {
  std::vector<std::string> records;
  NulRecordReader reader(bytes);
  for (;;) {
    Result<std::optional<std::string_view>> next = reader.Next();
    if (!next) return next.error();
    if (!*next) break;
    records.emplace_back(**next);
  }
  return records;
}

// Expects lowercase hex: "1f" gives 1 * 16 + 15 = 31, whereas an uppercase letter would yield a
// wrong nibble. Text shorter than 64 digits leaves the remaining bytes zero.
std::array<unsigned char, 32> DigestBytes(const std::string& hex) {
  std::array<unsigned char, 32> out{};
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i) {
    out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
  }
  return out;
}

// Streams the open file from its start through SHA-256; the byte count read.
Result<std::pair<std::string, int64_t>> HashOpenFile(int fd, const std::string& path) {
  // The digest must cover the whole file wherever an earlier read left the descriptor's offset.
  if (::lseek(fd, 0, SEEK_SET) != 0) return Error::FromErrno(errno, "Cannot rewind", path);
  Sha256Stream stream;
  int64_t count = 0;
  char buffer[kStreamBuffer];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "Cannot read", path);
    if (n == 0) break;
    stream.Update(std::string_view(buffer, static_cast<size_t>(n)));
    // Counts the bytes really read, not the size stat reported; callers compare the two to notice
    // a file that grew or shrank in between.
    count += n;
  }
  std::optional<std::string> hex = stream.FinishHex();
  if (!hex) return Error::Make(ErrorReason::kIo, "Cannot hash '" + path + "'.");
  return std::make_pair(std::move(*hex), count);
}

// O_NOFOLLOW makes the open fail when the last component is a link; links in the directories above
// it are not covered by the flag.
Result<std::pair<std::string, int64_t>> HashFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "Cannot open", path);
  return HashOpenFile(fd.get(), path);
}

// How many pool threads one snapshot's file work spreads over: enough to
// keep the disk and the hashing busy together, few enough to leave the
// shared pool to the loop's other work.
constexpr size_t kFileLanes = 4;
// Listed files probed and hashed together before the checks that depend on
// their order run: bounds the files held open and the work done past a
// refusal.
constexpr size_t kManifestWave = 256;

// Runs `step(i)` for every index below `count`, spread over up to
// kFileLanes pool threads that take the indexes in order; answers the
// failure of the lowest failing index, which is what a walk in order would
// have met first. No index above a known failure is started.
asio::awaitable<Result<void>> ForEachOnPool(size_t count, const std::function<Result<void>(size_t)>& step) {
  // The lanes share this counter, and fetch_add hands each index to one lane in ascending order.
  // `first_failed` starts at `count`, above every valid index, which stands for no failure yet.
  std::atomic<size_t> next = 0;
  std::atomic<size_t> first_failed = count;
  std::mutex failure_mutex;
  std::optional<Error> failure;
  const auto lane = [&] {
    for (;;) {
      const size_t index = next.fetch_add(1);
      // Indexes are claimed in ascending order, so everything below a known failure has already
      // been claimed and will finish. If 7 fails while 5 still runs, 5 completes, and if it fails
      // too the answer moves from 7 down to 5.
      if (index >= count || index > first_failed.load()) return;
      Result<void> done = step(index);
      if (done) continue;
      // Lanes can fail in any order. The comparison and both writes happen under one lock, so the
      // stored error always belongs to the stored index.
      std::lock_guard<std::mutex> hold(failure_mutex);
      if (index < first_failed.load()) {
        first_failed.store(index);
        failure = done.error();
      }
    }
  };
  std::vector<asio::awaitable<void>> lanes;
  // A count of 2 starts two lanes, and a count of 0 starts none and succeeds.
  for (size_t i = 0; i < std::min(count, kFileLanes); ++i) lanes.push_back(RunOnPool(lane));
  // The lanes refer to locals of this coroutine, so all of them must have ended before it returns,
  // even after a failure.
  co_await AwaitAll(std::move(lanes));
  if (failure) co_return *failure;
  co_return Result<void>();
}

// What one listed path turned out to be before the checks that depend on
// the files listed before it (the capacity limits, the collision test).
struct ListedFile {
  enum class Stage {
    kSkipped,     // deleted, reserved, excluded or not a file: passed over
    kRefused,     // refused before the capacity checks
    kOpenFailed,  // counted, then could not be opened
    kNotRegular,  // counted, then passed over
    kOpen,        // open, its length taken
  };
  // Starting as kSkipped lets the probe pass a file over with a plain return.
  Stage stage = Stage::kSkipped;
  // Filled by the probe for kRefused and kOpenFailed, and by the hashing step for a file that was
  // opened but could not be accepted.
  std::optional<Error> failure;
  std::string path;
  // Stays open from the probe until HashListedFile takes it, so the digest is of the same file
  // whose length and mode were taken.
  UniqueFd fd;
  // The size at the time of the probe; the hashing must read exactly this many bytes.
  int64_t length = 0;
  uint32_t mode = 0;
  // Set by the hashing: the entry, or why the file was refused.
  std::optional<SnapshotFile> file;
};

// Runs on a pool thread and writes only to `out`, so probes of different files need no lock.
// Nothing here may depend on other files of the listing; such checks belong to
// HashListedFilesAsync.
void ProbeListedFile(const std::string& source, const SnapshotExclusionPlan& plan, bool case_sensitive,
                     const std::string& bytes, const std::set<std::string>& deleted, const CancelToken& cancel,
                     ListedFile& out) {
  const auto refuse = [&out](Error error) {
    out.stage = ListedFile::Stage::kRefused;
    out.failure = std::move(error);
  };
  if (cancel.IsCancelled()) return refuse(Error::Cancelled());
  if (deleted.contains(bytes)) return;
  // Deleted and reserved paths are passed over before the encoding test, so a path of either kind
  // with invalid UTF-8 does not refuse the snapshot.
  if (ReviewContextManifest::ClassifyReservedPath(bytes, plan.reserved, case_sensitive).second !=
      ReservedPathMatch::kNone) {
    return;
  }
  if (!IsStrictUtf8(bytes)) return refuse(ReasonRefusal("borrowed_snapshot_invalid_path_encoding"));
  Result<std::string> path = ContainedPaths::NormalizeRelativePath(bytes);
  if (!path) return refuse(path.error());
  // An excluded path is normally skipped, but the two directories named here are refused when the
  // source lists them. With "build" excluded, "build/x" is passed over, while ".attached/x" ends
  // the build with a refusal.
  if (IsUnderExcluded(*path, plan.snapshot_exclusions, case_sensitive)) {
    for (std::string_view reserved_root : {std::string_view(".attached"), std::string_view(".brindaval")}) {
      if (ReviewContextManifest::AsciiPathEquals(*path, reserved_root, case_sensitive) ||
          (path->size() > reserved_root.size() && (*path)[reserved_root.size()] == '/' &&
           StartsWithPath(*path, reserved_root, case_sensitive))) {
        return refuse(ReasonRefusal("borrowed_snapshot_reserved_path", *path));
      }
    }
    return;
  }
  Result<std::string> full = ContainedPaths::ContainedPath(source, *path);
  if (!full) return refuse(full.error());
  struct stat info {};
  // A path that vanished since the listing is passed over. So is a directory, which is how a
  // submodule's own entry looks on disk; the submodule's files come from its separate listing.
  if (::lstat(full->c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return;
  // The O_NOFOLLOW of the open below guards just the last component, so links among the parent
  // directories are checked separately.
  if (Result<void> linked = ContainedPaths::EnsureNoLinkedComponents(source, *path); !linked) {
    return refuse(linked.error());
  }
  if (S_ISLNK(info.st_mode)) return refuse(ReasonRefusal("borrowed_snapshot_symlink_unsupported", *path));
  out.path = std::move(*path);
  out.fd = UniqueFd(::open(full->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.fd.valid()) {
    out.stage = ListedFile::Stage::kOpenFailed;
    // A link put there since the lstat is a link all the same.
    out.failure = errno == ELOOP ? ReasonRefusal("borrowed_snapshot_symlink_unsupported", out.path)
                                 : Error::FromErrno(errno, "Cannot open", *full);
    return;
  }
  // Describes the file that was actually opened, which may have replaced the one lstat saw. Type,
  // length and mode are taken from here for that reason.
  struct stat opened {};
  if (::fstat(out.fd.get(), &opened) != 0) {
    out.stage = ListedFile::Stage::kOpenFailed;
    out.failure = Error::FromErrno(errno, "Cannot read", *full);
    return;
  }
  if (!S_ISREG(opened.st_mode)) {
    out.stage = ListedFile::Stage::kNotRegular;
    out.fd.Reset();
    return;
  }
  out.stage = ListedFile::Stage::kOpen;
  out.length = opened.st_size;
  // Keeps the permission bits with setuid, setgid and sticky and drops the file type: 0100755
  // becomes 0755.
  out.mode = static_cast<uint32_t>(opened.st_mode & 07777);
}

// The LFS test and the digest of one open file; closes it.
Result<void> HashListedFile(const std::string& source, ListedFile& listed) {
  // Moving the descriptor into a local closes it on every way out, so a wave gives its descriptors
  // back as it is hashed.
  UniqueFd fd = std::move(listed.fd);
  const std::string full = JoinPath(source, listed.path);
  char head[kLfsPointerVersionLine.size()];
  ssize_t got = 0;
  do {
    // Reads at offset 0 without moving the descriptor's own offset.
    got = ::pread(fd.get(), head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Error::FromErrno(errno, "Cannot read", full);
  // Only a complete version line counts as an LFS pointer; a file shorter than that line is hashed
  // as an ordinary file.
  if (static_cast<size_t>(got) == sizeof head && std::string_view(head, sizeof head) == kLfsPointerVersionLine) {
    return ReasonRefusal("borrowed_snapshot_lfs_pointer_unsupported", listed.path);
  }
  Result<std::pair<std::string, int64_t>> hashed = HashOpenFile(fd.get(), full);
  if (!hashed) return hashed.error();
  // A file probed at 100 bytes that now yields 120 was changed in between. This is reported as a
  // moved source, which allows another attempt.
  if (hashed->second != listed.length) return SourceMoved();
  listed.file = SnapshotFile{listed.length, DigestBytes(hashed->first), listed.mode};
  return Result<void>();
}

// The file part of the manifest read, wave by wave: the files of a wave are
// probed and hashed on the pool, and the checks that depend on the order of
// the listing (the capacity limits, collisions, which refusal comes first)
// run over the wave in listing order, exactly as one walk down the listing
// would meet them.
asio::awaitable<Result<SourceManifest>> HashListedFilesAsync(const std::string& source,
                                                             const SnapshotExclusionPlan& plan, bool case_sensitive,
                                                             const std::vector<std::string>& listed,
                                                             const std::set<std::string>& deleted,
                                                             const CancelToken& cancel) {
  SourceManifest manifest(case_sensitive);
  // Runs across all waves, as the size of the manifest does, so the limits hold for the snapshot
  // as a whole and not per wave.
  int64_t total = 0;
  for (size_t begin = 0; begin < listed.size(); begin += kManifestWave) {
    // 600 listed files give waves of 256, 256 and 88.
    const size_t count = std::min(kManifestWave, listed.size() - begin);
    // Sized in advance so that each lane writes to its own element and the vector is not
    // reallocated under it.
    std::vector<ListedFile> wave(count);
    // Reports success even for a refused file. A failure here would stop the remaining probes,
    // whereas the walk below needs the stage of every file up to the first refusal.
    const std::function<Result<void>(size_t)> probe = [&](size_t i) {
      ProbeListedFile(source, plan, case_sensitive, listed[begin + i], deleted, cancel, wave[i]);
      return Result<void>();
    };
    (void)co_await ForEachOnPool(count, probe);
    // The files to hash come before the first refusal in listing order.
    std::vector<size_t> to_hash;
    // Held back until the files listed before it are hashed. If file 3 fails its hashing and file
    // 10 breaks a limit, the caller gets the failure of file 3.
    std::optional<Error> refusal;
    size_t counted = manifest.size();
    for (size_t i = 0; i < count && !refusal; ++i) {
      ListedFile& file = wave[i];
      switch (file.stage) {
        case ListedFile::Stage::kSkipped:
          continue;
        case ListedFile::Stage::kRefused:
          refusal = std::move(file.failure);
          continue;
        default:
          break;
      }
      // The limit is tested before the stage is looked at, so a file that could not be opened is
      // reported as a capacity refusal once the limit is reached. Only files in stage kOpen raise
      // the count.
      if (counted >= kSnapshotMaxFiles) {
        refusal = ReasonRefusal("borrowed_snapshot_capacity_exceeded");
      } else if (file.stage == ListedFile::Stage::kOpenFailed) {
        refusal = std::move(file.failure);
      } else if (file.stage == ListedFile::Stage::kOpen) {
        total += file.length;
        // A total exactly at the limit is still accepted.
        if (total > kSnapshotMaxTotalBytes) {
          refusal = ReasonRefusal("borrowed_snapshot_capacity_exceeded");
        } else {
          to_hash.push_back(i);
          ++counted;
        }
      }
    }
    // Every file before the first that failed is hashed; the walk below
    // stops at that one.
    const std::function<Result<void>(size_t)> hash = [&](size_t k) {
      ListedFile& file = wave[to_hash[k]];
      Result<void> hashed = cancel.IsCancelled() ? Result<void>(Error::Cancelled()) : HashListedFile(source, file);
      // The failure is kept with the file because the result of ForEachOnPool is dropped; the walk
      // below picks it up at its place in the listing.
      if (!hashed) file.failure = hashed.error();
      return hashed;
    };
    (void)co_await ForEachOnPool(to_hash.size(), hash);
    for (size_t i : to_hash) {
      // Files after the first failure may not have been hashed, which leaves their `file` empty.
      // Returning here keeps the dereference below valid.
      if (wave[i].failure) co_return *wave[i].failure;
      // Where case does not matter, "A.txt" and "a.txt" share a key and would overwrite each other
      // in the destination. The same path listed twice is refused too.
      if (!manifest.Add(wave[i].path, *wave[i].file)) {
        co_return ReasonRefusal("borrowed_snapshot_path_collision", wave[i].path);
      }
    }
    // Comes last: by now every file listed before the refusal has been accepted without an error
    // of its own.
    if (refusal) co_return *refusal;
  }
  co_return manifest;
}

// Copies in the kernel where the file systems allow it (no bytes pass
// through this process), else through a 4096-byte buffer.
Result<void> CopyOneFile(const std::string& from, const std::string& to, std::optional<uint32_t> mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return Error::FromErrno(errno, "Cannot open", from);
  // The 0600 applies just to a file created here and keeps it private while it is filled. Its
  // final mode is set at the end.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return Error::FromErrno(errno, "Cannot create", to);
  bool in_kernel = true;
  for (;;) {
    // With null offsets the kernel advances the offsets of both descriptors, which is what lets
    // the buffered loop take over midway. Each call asks for at most 1 GiB, so a file of 2.5 GiB
    // needs at least three.
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    // Zero means the end of the source. `in_kernel` stays true, so the buffered loop below is not
    // entered.
    if (n == 0) break;
    if (errno == EINTR) continue;
    // These say that this pair of files cannot be copied in the kernel, not that the data is
    // unreadable; any other error ends the copy.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      in_kernel = false;
      break;
    }
    return Error::FromErrno(errno, "Cannot copy", from);
  }
  // What the kernel did not copy continues from the offsets it reached.
  char buffer[kStreamBuffer];
  while (!in_kernel) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "Cannot read", from);
    if (n == 0) break;
    if (int failed = WriteAll(out.get(), std::string_view(buffer, static_cast<size_t>(n)))) {
      return Error::FromErrno(failed, "Cannot write", to);
    }
  }
  // Set after the data because Linux clears setuid and setgid when an unprivileged process writes
  // to a file. fchmod is also not subject to the umask.
  if (mode && ::fchmod(out.get(), *mode) != 0) return Error::FromErrno(errno, "Cannot set the mode of", to);
  return Result<void>();
}

// Every file below `directory` (links and special files passed over), with
// its path relative to the walk's root.
Result<void> WalkFiles(const std::string& directory, const std::string& relative,
                       std::vector<std::pair<std::string, std::string>>& out) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return Error::FromErrno(errno, "Cannot list", directory);
  Result<void> answer;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = JoinPath(directory, name);
    // `relative` is empty at the root, so names there get no leading slash; deeper ones build up
    // as "refs/heads/main".
    const std::string rel = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
    struct stat info {};
    // An entry that disappeared since readdir is passed over, not treated as a failure.
    if (::lstat(full.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      answer = WalkFiles(full, rel, out);
      // Leaves the loop instead of returning, so that the directory stream is closed at every
      // level of the recursion.
      if (!answer) break;
    } else if (S_ISREG(info.st_mode)) {
      out.emplace_back(full, rel);
    }
  }
  ::closedir(dir);
  return answer;
}

}  // namespace

bool SourceManifest::Add(std::string path, SnapshotFile file) {
  // The key has to be computed before `path` is moved into the entry.
  std::string key = Key(path);
  if (index_.contains(key)) return false;
  // The index holds positions in `entries_`, so entries must not be erased or reordered. They keep
  // the order in which they were added, which is the order of the listing.
  index_.emplace(std::move(key), entries_.size());
  entries_.emplace_back(std::move(path), file);
  return true;
}

// Answers null for an unknown path. The pointer leads into `entries_`, so do not keep it across a
// later Add.
const SnapshotFile* SourceManifest::Find(std::string_view path) const {
  auto found = index_.find(Key(path));
  return found == index_.end() ? nullptr : &entries_[found->second].second;
}

std::string SourceManifest::Key(std::string_view path) const {
  return case_sensitive_ ? std::string(path) : FoldAscii(path);
}

Result<SnapshotExclusionPlan> PlanSnapshotExclusions(std::string_view git_relative_cwd, bool case_sensitive,
                                                     const std::vector<std::string>& exclusions) {
  // Paths are compared with ASCII folding only, so on a file system that ignores case another
  // spelling of a non-ASCII directory would not be recognised as reserved.
  if (!case_sensitive && !GitRunner::IsAscii(git_relative_cwd)) {
    return ReasonRefusal("borrowed_snapshot_cwd_prefix_non_ascii");
  }
  const std::vector<std::string> pieces = SplitPath(git_relative_cwd);
  if (pieces.size() > static_cast<size_t>(kSnapshotMaxCwdPieces)) {
    return ReasonRefusal("borrowed_snapshot_cwd_too_deep");
  }
  SnapshotExclusionPlan plan;
  plan.git_relative_cwd = std::string(git_relative_cwd);
  std::vector<std::string> prefixes{""};
  // Builds one prefix for the root and one for each directory down to the working directory: "a/b"
  // gives "", "a/" and "a/b/". Every vendor path is reserved below each of them, so three names
  // would make nine entries.
  for (const std::string& piece : pieces) prefixes.push_back(prefixes.back() + piece + "/");
  int64_t bytes = 0;
  for (const std::string& prefix : prefixes) {
    for (std::string_view name : VendorMcpPaths()) {
      std::string reserved = prefix + std::string(name);
      // Long directory names count once for each deeper level and each vendor path. The depth
      // limit alone would not bound the table, so its bytes are limited as well.
      bytes += static_cast<int64_t>(reserved.size());
      if (bytes > kSnapshotMaxReservedBytes) return ReasonRefusal("borrowed_snapshot_cwd_too_deep");
      plan.vendor_config_paths.push_back(reserved);
      plan.reserved.emplace_back(reserved, reserved);
    }
  }
  // These two apply whatever the caller passes; the probe refuses listed paths under them instead
  // of skipping them.
  plan.snapshot_exclusions = {".brindaval", ".attached"};
  plan.snapshot_exclusions.insert(plan.snapshot_exclusions.end(), exclusions.begin(), exclusions.end());
  return plan;
}

bool IsUnderExcluded(std::string_view path, const std::vector<std::string>& exclusions, bool case_sensitive) {
  for (std::string_view exclusion : exclusions) {
    while (!exclusion.empty() && exclusion.back() == '/') exclusion.remove_suffix(1);
    // An exclusion made of slashes alone trims to nothing and is ignored. Otherwise "build/" is
    // treated as "build" and covers "build" and "build/x", but not "builder".
    if (exclusion.empty()) continue;
    if (ReviewContextManifest::AsciiPathEquals(path, exclusion, case_sensitive)) return true;
    if (path.size() > exclusion.size() && path[exclusion.size()] == '/' &&
        StartsWithPath(path, exclusion, case_sensitive)) {
      return true;
    }
  }
  return false;
}

// True when the path is a proper ancestor of a reserved one. With "a/b/c" reserved, "a" and "a/b"
// match, while "a/b/c" itself and "a/bc" do not.
bool RoutesToReservedPath(std::string_view path_bytes, const ReservedPathTable& reserved, bool case_sensitive) {
  for (const auto& entry : reserved) {
    const std::string& bytes = entry.second;
    if (bytes.size() > path_bytes.size() && bytes[path_bytes.size()] == '/' &&
        StartsWithPath(bytes, path_bytes, case_sensitive)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> ReadSubmodulePrefixes(std::string_view stage_listing) {
  std::vector<std::string> prefixes;
  NulRecordReader reader(stage_listing);
  for (;;) {
    Result<std::optional<std::string_view>> next = reader.Next();
    if (!next || !*next) break;
    const std::string_view record = **next;
    // A stage record reads mode, object id and stage number, then a tab and the path. Mode 160000
    // marks a submodule entry.
    if (record.size() < 7 || !record.starts_with("160000 ")) continue;
    // The first tab ends the fixed fields; with -z the path is not quoted and may contain further
    // tabs.
    const size_t tab = record.find('\t');
    if (tab != std::string_view::npos && tab + 1 < record.size()) prefixes.emplace_back(record.substr(tab + 1));
  }
  return prefixes;
}

asio::awaitable<Result<std::vector<std::string>>> WorktreeManager::RunLsFilesPrefixedAsync(
    std::string directory, std::string prefix, std::vector<std::string> args, CancelToken cancel) {
  Result<std::string> listing =
      co_await git_.RunGitCaptureBytes(SnapshotSpec(directory, true), cancel, std::move(args));
  if (!listing) co_return listing.error();
  Result<std::vector<std::string>> records = SplitRecords(*listing);
  if (!records) co_return records.error();
  // Git lists paths relative to the directory it runs in. With the prefix "libs/x" the record
  // "a.c" becomes "libs/x/a.c", which is relative to the source again.
  if (!prefix.empty()) {
    for (std::string& record : *records) record = prefix + "/" + record;
  }
  co_return records;
}

asio::awaitable<Result<SourceManifest>> WorktreeManager::ReadSourceManifestAsync(
    std::string source, SnapshotExclusionPlan plan, bool case_sensitive, std::vector<std::string> submodule_prefixes,
    CancelToken cancel) {
  const std::vector<std::string> listed_args{"ls-files", "-co", "--exclude-standard", "-z"};
  // The first listing is read from the index and so still names tracked files that are gone from
  // disk; this one tells which they are.
  const std::vector<std::string> deleted_args{"ls-files", "--deleted", "-z"};
  Result<std::vector<std::string>> listed = co_await RunLsFilesPrefixedAsync(source, "", listed_args, cancel);
  if (!listed) co_return listed.error();
  Result<std::vector<std::string>> deleted = co_await RunLsFilesPrefixedAsync(source, "", deleted_args, cancel);
  if (!deleted) co_return deleted.error();
  // The source's own listing does not descend into submodules, so each one is listed on its own
  // and merged in. The containment and link checks come before any git run in that directory.
  for (const std::string& prefix : submodule_prefixes) {
    if (!IsStrictUtf8(prefix)) co_return ReasonRefusal("borrowed_snapshot_invalid_path_encoding");
    Result<std::string> relative = ContainedPaths::NormalizeRelativePath(prefix);
    if (!relative) co_return relative.error();
    Result<std::string> submodule = ContainedPaths::ContainedPath(source, *relative);
    if (!submodule) co_return submodule.error();
    if (Result<void> linked = ContainedPaths::EnsureNoLinkedComponents(source, *relative); !linked) {
      co_return linked.error();
    }
    struct stat info {};
    // Without a .git entry the submodule is not checked out, and git started there would find the
    // enclosing repository instead.
    if (::lstat(JoinPath(*submodule, ".git").c_str(), &info) != 0) continue;
    Result<std::string> stage =
        co_await git_.RunGitCaptureBytes(SnapshotSpec(*submodule, true), cancel, {"ls-files", "--stage", "-z"});
    if (!stage) co_return stage.error();
    // Only one level of submodules is handled; a submodule that has its own entries of that kind
    // refuses the snapshot.
    if (!ReadSubmodulePrefixes(*stage).empty()) {
      co_return ReasonRefusal("borrowed_snapshot_nested_submodules_unsupported", *relative);
    }
    Result<std::vector<std::string>> inner = co_await RunLsFilesPrefixedAsync(*submodule, prefix, listed_args, cancel);
    if (!inner) co_return inner.error();
    listed->insert(listed->end(), inner->begin(), inner->end());
    Result<std::vector<std::string>> gone = co_await RunLsFilesPrefixedAsync(*submodule, prefix, deleted_args, cancel);
    if (!gone) co_return gone.error();
    deleted->insert(deleted->end(), gone->begin(), gone->end());
  }
  // Holds the same prefixed spelling as `listed`, so the probe can look up a listed path directly.
  const std::set<std::string> deleted_set(deleted->begin(), deleted->end());
  co_return co_await HashListedFilesAsync(source, plan, case_sensitive, *listed, deleted_set, cancel);
}

asio::awaitable<Result<void>> CopyManifestAsync(const std::string& source, const std::string& destination,
                                                const SourceManifest& manifest, CancelToken cancel) {
  const auto& entries = manifest.entries();
  const std::function<Result<void>(size_t)> copy = [&](size_t i) -> Result<void> {
    const auto& [path, file] = entries[i];
    if (cancel.IsCancelled()) return Error::Cancelled();
    Result<std::string> from = ContainedPaths::ContainedPath(source, path);
    if (!from) return from.error();
    Result<std::string> to = ContainedPaths::ContainedPath(destination, path);
    if (!to) return to.error();
    // Up to four lanes copy at once and may need the same parent directory at the same moment, so
    // this step has to tolerate another lane creating it.
    if (Result<void> parents = ContainedTree::EnsureParentDirectories(destination, *to); !parents) return parents;
    if (Result<void> leaf = ContainedTree::EnsureDestinationLeafNoFollow(*to); !leaf) return leaf;
    struct stat info {};
    // A directory in the place of a file cannot be opened for writing, so it is removed with all
    // it contains.
    if (::lstat(to->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      if (Result<void> gone = ContainedTree::DeleteTreeNoFollow(*to); !gone) return gone;
    }
    // Opens the source by path again rather than using the bytes that were hashed.
    // VerifyDestinationManifestAsync is what later proves that the copy matches the manifest.
    return CopyOneFile(*from, *to, file.mode);
  };
  co_return co_await ForEachOnPool(entries.size(), copy);
}

asio::awaitable<Result<void>> VerifyDestinationManifestAsync(const std::string& destination,
                                                             const SourceManifest& manifest, CancelToken cancel) {
  const auto& entries = manifest.entries();
  const std::function<Result<void>(size_t)> verify = [&](size_t i) -> Result<void> {
    const auto& [path, file] = entries[i];
    if (cancel.IsCancelled()) return Error::Cancelled();
    Result<std::string> target = ContainedPaths::ContainedPath(destination, path);
    if (!target) return target.error();
    struct stat info {};
    // The cheap tests of type and length come first, so a wrong file is refused without being
    // read.
    if (::lstat(target->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != file.length) {
      return ReasonRefusal("borrowed_snapshot_destination_mismatch", path);
    }
    Result<std::pair<std::string, int64_t>> hashed = HashFile(*target);
    // A file that cannot be read gets the same refusal as one whose contents differ.
    if (!hashed || hashed->second != file.length || DigestBytes(hashed->first) != file.hash) {
      return ReasonRefusal("borrowed_snapshot_destination_mismatch", path);
    }
    return Result<void>();
  };
  co_return co_await ForEachOnPool(entries.size(), verify);
}

Result<void> VerifyIndependentGit(const std::string& destination, const std::string& source) {
  const std::string git_dir = JoinPath(destination, ".git");
  struct stat info {};
  // In a linked worktree .git is a file, not a directory, and an alternates file would make the
  // repository borrow objects from another one. Either would leave the snapshot dependent on a
  // repository outside it.
  if (::lstat(git_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      ::lstat(JoinPath(git_dir, "objects/info/alternates").c_str(), &info) == 0) {
    return ReasonRefusal("borrowed_snapshot_git_not_independent");
  }
  std::vector<std::pair<std::string, std::string>> files;
  if (Result<void> walked = WalkFiles(git_dir, "", files); !walked) return walked;
  for (const auto& [full, relative] : files) {
    // The leading slash lets the test below match the top-level directory too: "objects/ab/cd"
    // becomes "/objects/ab/cd".
    const std::string wrapped = "/" + relative;
    if (wrapped.find("/objects/") != std::string::npos) continue;
    if (::lstat(full.c_str(), &info) != 0 || info.st_size > kSnapshotDisclosureScanLimit) continue;
    UniqueFd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return Error::FromErrno(errno, "Cannot open", full);
    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // A file that became shorter after the lstat is searched just as far as it was read.
    bytes.resize(done);
    // A plain byte search with no regard for separators: the source "/w/app" is also found inside
    // "/w/app2".
    if (bytes.find(source) != std::string::npos) return ReasonRefusal("borrowed_snapshot_source_path_disclosed");
  }
  return Result<void>();
}

// Paths are unique within a manifest, so equal sizes plus a match for every entry of the first
// make the two equal. The order of the entries plays no part.
bool ManifestsEqual(const SourceManifest& first, const SourceManifest& second) {
  if (first.size() != second.size()) return false;
  for (const auto& [path, file] : first.entries()) {
    const SnapshotFile* other = second.Find(path);
    if (!other || *other != file) return false;
  }
  return true;
}

asio::awaitable<Result<void>> WorktreeManager::ApplyReservedIndexPolicyAsync(std::string destination,
                                                                             SnapshotExclusionPlan plan,
                                                                             bool case_sensitive, CancelToken cancel) {
  Result<std::string> index =
      co_await git_.RunGitCaptureBytes(SnapshotSpec(destination, false), cancel, {"ls-files", "-z"});
  if (!index) co_return index.error();
  Result<std::vector<std::string>> records = SplitRecords(*index);
  if (!records) co_return records.error();
  std::vector<std::string> reserved;
  // Works on the destination's index, filled from the cloned commit's tree, and collects the
  // tracked paths that are reserved.
  for (const std::string& record : *records) {
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    if (ReviewContextManifest::ClassifyReservedPath(record, plan.reserved, case_sensitive).second ==
        ReservedPathMatch::kNone) {
      continue;
    }
    if (!IsStrictUtf8(record)) co_return ReasonRefusal("borrowed_snapshot_invalid_path_encoding");
    reserved.push_back(record);
  }
  // The manifest passes reserved files over, so they are absent from the destination. With
  // skip-worktree set, git does not report those tracked files as deleted.
  if (!reserved.empty()) {
    Result<void> marked =
        co_await git_.RunGitWithNulStdinAsync(SnapshotSpec(destination, false, NoBranchHooks()), std::move(reserved),
                                              cancel, {"update-index", "--skip-worktree", "-z", "--stdin"});
    if (!marked) co_return marked;
  }
  const std::string info = JoinPath(destination, ".git/info");
  if (::mkdir(info.c_str(), 0755) != 0 && errno != EEXIST) co_return Error::FromErrno(errno, "Cannot create", info);
  const std::string exclude = JoinPath(info, "exclude");
  // Appending keeps the lines already in the file, and O_NOFOLLOW refuses to write through a link.
  UniqueFd fd(::open(exclude.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) co_return Error::FromErrno(errno, "Cannot open", exclude);
  // The newline in front ends a last line that may lack one: "foo" would otherwise run into the
  // new text as "foo.attached/".
  constexpr std::string_view kLine = "\n.attached/\n";
  if (::write(fd.get(), kLine.data(), kLine.size()) != static_cast<ssize_t>(kLine.size())) {
    co_return Error::FromErrno(errno, "Cannot write", exclude);
  }
  co_return Result<void>();
}

namespace {

// What a snapshot is cut from: the source's commit (trimmed) and its staged
// listing.
struct SnapshotSource {
  std::string head;
  std::string listing;
};

// Used both before the clone and after the copy, so the two results can be compared directly. The
// listing stays raw, with the modes and object ids of the index.
asio::awaitable<Result<SnapshotSource>> ReadSnapshotSourceAsync(GitRunner& git, const std::string& source,
                                                                CancelToken cancel) {
  Result<std::string> head = co_await git.RunGitCapture(SnapshotSpec(source, true), {"rev-parse", "HEAD"});
  if (!head) co_return head.error();
  Result<std::string> listing =
      co_await git.RunGitCaptureBytes(SnapshotSpec(source, true), cancel, {"ls-files", "--stage", "-z"});
  if (!listing) co_return listing.error();
  co_return SnapshotSource{.head = std::string(TrimAscii(*head)), .listing = std::move(*listing)};
}

}  // namespace

asio::awaitable<Result<std::optional<BorrowedReviewContextGeneration>>> WorktreeManager::BuildIndependentSnapshotAsync(
    std::string source, std::string destination, std::string git_relative_cwd, std::vector<std::string> exclusions,
    std::optional<std::string> review_context_root, CancelToken cancel) {
  for (int attempt = 1;; ++attempt) {
    Result<std::optional<BorrowedReviewContextGeneration>> built = co_await BuildSnapshotAttemptAsync(
        source, destination, git_relative_cwd, exclusions, review_context_root, cancel);
    // Success and any failure other than a moved source are returned at once, and the destination
    // is then left as it is.
    if (built || built.error().code != kSourceMoved) co_return built;
    // The next attempt clones into the same path, so the half-built tree has to go first. It is
    // removed after the second move as well, before the refusal is returned.
    if (Result<void> gone = ContainedTree::DeleteTreeNoFollow(destination); !gone) co_return gone.error();
    if (attempt == 2) co_return ReasonRefusal(kReasonSourceChanged);
  }
}

asio::awaitable<Result<void>> WorktreeManager::CloneSnapshotAsync(const std::string& source,
                                                                  const std::string& destination,
                                                                  const std::string& parent, const std::string& bundle,
                                                                  const std::string& expected_head) {
  // A bundle is a single file with the history reachable from HEAD, so the clone reads from that
  // file and not from the source repository.
  if (Result<void> bundled = co_await git_.RunGit(SnapshotSpec(source, true), {"bundle", "create", bundle, "HEAD"});
      !bundled) {
    co_return bundled.error();
  }
  Result<bool> sparse = co_await git_.GitConfigBoolAsync(source, "core.sparseCheckout");
  if (!sparse) co_return sparse.error();
  // A sparse checkout deliberately leaves tracked files off the disk, so its working tree does not
  // stand for the whole commit.
  if (*sparse) co_return ReasonRefusal("borrowed_snapshot_sparse_checkout_unsupported");
  if (Result<void> cloned = co_await git_.RunGit(
          SnapshotSpec(parent, false), {"clone", "--no-hardlinks", "--no-checkout", "--", bundle, destination});
      !cloned) {
    co_return cloned.error();
  }
  std::vector<GitConfigOverride> overrides = NoBranchHooks();
  for (GitConfigOverride& o : NoSubmoduleRecursion()) overrides.push_back(std::move(o));
  Result<std::vector<GitConfigOverride>> filters = co_await hardening_.FilterOverridesForAsync(destination, source);
  if (!filters) co_return filters.error();
  overrides.insert(overrides.end(), filters->begin(), filters->end());
  // The copy writes every file the source's working tree has, so git
  // writes none: HEAD is detached at the cloned commit and the index is
  // read from its tree without touching the working tree. The index then
  // holds no file times, and git compares the contents the first time it
  // looks, as it would after the copy rewrote checked-out files.
  if (Result<void> detached = co_await git_.RunGit(SnapshotSpec(destination, false, overrides),
                                                   {"update-ref", "--no-deref", "HEAD", "HEAD"});
      !detached) {
    co_return detached.error();
  }
  if (Result<void> indexed =
          co_await git_.RunGit(SnapshotSpec(destination, false, std::move(overrides)), {"read-tree", "HEAD"});
      !indexed) {
    co_return indexed.error();
  }
  Result<std::string> cloned_head =
      co_await git_.RunGitCapture(SnapshotSpec(destination, false), {"rev-parse", "HEAD"});
  if (!cloned_head) co_return cloned_head.error();
  // The source may have gained a commit between reading its HEAD and bundling it. The snapshot
  // would then mix two states, so this counts as a moved source.
  if (TrimAscii(*cloned_head) != expected_head) co_return SourceMoved();
  // Origin names the bundle, which is deleted at the end of the attempt. This and the next steps
  // are best effort; VerifyIndependentGit later searches the git directory for the source's path.
  co_await git_.RunGitBestEffort(destination, {"remote", "remove", "origin"});
  co_await git_.RunGitBestEffort(destination, {"reflog", "expire", "--expire=now", "--all"});
  ::unlink(JoinPath(destination, ".git/FETCH_HEAD").c_str());
  co_return Result<void>();
}

asio::awaitable<Result<void>> WorktreeManager::CopySnapshotAsync(const std::string& source,
                                                                 const std::string& destination,
                                                                 const SnapshotExclusionPlan& plan, bool case_sensitive,
                                                                 const SourceManifest& manifest, CancelToken cancel) {
  // Comes before VerifyIndependentGit, so the index and the exclude file it changes are covered by
  // that check.
  if (Result<void> policy = co_await ApplyReservedIndexPolicyAsync(destination, plan, case_sensitive, cancel);
      !policy) {
    co_return policy.error();
  }
  if (Result<void> copied = co_await CopyManifestAsync(source, destination, manifest, cancel); !copied) {
    co_return copied.error();
  }
  std::set<std::string> accepted;
  for (const auto& entry : manifest.entries()) accepted.insert(entry.first);
  // The lambda refers to this coroutine's locals, which stay alive because the coroutine waits
  // here. The git check runs only if the pruning succeeded.
  Result<void> pruned = co_await RunOnPool([&source, &destination, &accepted, case_sensitive, cancel] {
    Result<void> step = ContainedTree::RemoveFilesOutsideManifest(destination, accepted, case_sensitive, cancel);
    if (step) step = VerifyIndependentGit(destination, source);
    return step;
  });
  if (!pruned) co_return pruned.error();
  // Runs after the pruning, so the digests are taken of the tree as it will be handed over, and a
  // file removed by mistake is noticed.
  if (Result<void> verified = co_await VerifyDestinationManifestAsync(destination, manifest, cancel); !verified) {
    co_return verified.error();
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> WorktreeManager::CheckSourceUnchangedAsync(
    const std::string& source, const SnapshotExclusionPlan& plan, bool case_sensitive,
    const std::vector<std::string>& prefixes, const std::string& expected_head, const std::string& listing,
    const SourceManifest& manifest, CancelToken cancel) {
  // A test holds the build here to change the source between the reads.
  co_await barrier_.WaitAsync();
  Result<SnapshotSource> after = co_await ReadSnapshotSourceAsync(git_, source, cancel);
  if (!after) co_return after.error();
  Result<SourceManifest> manifest_after =
      co_await ReadSourceManifestAsync(source, plan, case_sensitive, prefixes, cancel);
  if (!manifest_after) co_return manifest_after.error();
  // All three are needed. Staging a change alters the listing while the files stay the same,
  // editing a file alters just the manifest, and a commit can move HEAD while the listing stays
  // equal. A changed set of submodules shows in the listing, which is why `prefixes` can be
  // reused.
  if (after->head != expected_head || after->listing != listing || !ManifestsEqual(manifest, *manifest_after)) {
    co_return SourceMoved();
  }
  co_return Result<void>();
}

asio::awaitable<Result<std::optional<BorrowedReviewContextGeneration>>> WorktreeManager::BuildSnapshotAttemptAsync(
    const std::string& source, const std::string& destination, const std::string& git_relative_cwd,
    const std::vector<std::string>& exclusions, const std::optional<std::string>& review_context_root,
    CancelToken cancel) {
  const std::optional<std::string> parent = DirectoryPart(destination);
  // The bundle is placed beside the destination and the clone runs in the parent, so both parts of
  // the path are required.
  if (!parent || parent->empty() || FileNamePart(destination).empty()) {
    co_return Error::Make(ErrorReason::kArgument, "Snapshot destination has no parent directory.");
  }
  if (Result<void> made = ContainedTree::CreateOwnerOnlyDirectory(*parent); !made) co_return made.error();
  // The random part keeps builds that share a parent directory from using the same bundle.
  const std::string bundle = JoinPath(*parent, ".bundle-" + RandomHex(32) + ".git");
  // Declared outside the lambda so that the cleanup below can still see a generation made before a
  // later step failed.
  std::optional<BorrowedReviewContextGeneration> generation;

  // Holds all steps with an early return, so that success and failure alike pass through the
  // cleanup after it. It captures by reference and must be awaited within this function.
  auto attempt = [&]() -> asio::awaitable<Result<std::optional<BorrowedReviewContextGeneration>>> {
    Result<SnapshotSource> before = co_await ReadSnapshotSourceAsync(git_, source, cancel);
    if (!before) co_return before.error();
    if (Result<void> cloned = co_await CloneSnapshotAsync(source, destination, *parent, bundle, before->head);
        !cloned) {
      co_return cloned.error();
    }
    // Probes the file system the copy lives on, which needs the destination directory that the
    // clone has just created.
    Result<bool> case_sensitive = ProbeCaseSensitiveFileSystem(destination);
    if (!case_sensitive) co_return case_sensitive.error();
    Result<SnapshotExclusionPlan> plan = PlanSnapshotExclusions(git_relative_cwd, *case_sensitive, exclusions);
    if (!plan) co_return plan.error();
    // Uses the commit and listing read at the start, the same ones the final check compares.
    // Without a root the answer is a success that holds no generation.
    if (review_context_root) {
      Result<BorrowedReviewContextGeneration> made = co_await review_contexts_.CreateReviewContextGenerationAsync(
          source, *review_context_root, before->head, before->listing, *case_sensitive, plan->reserved, cancel);
      if (!made) co_return made.error();
      generation = std::move(*made);
    }
    const std::vector<std::string> prefixes = ReadSubmodulePrefixes(before->listing);
    Result<SourceManifest> manifest =
        co_await ReadSourceManifestAsync(source, *plan, *case_sensitive, prefixes, cancel);
    if (!manifest) co_return manifest.error();
    if (Result<void> copied =
            co_await CopySnapshotAsync(source, destination, *plan, *case_sensitive, *manifest, cancel);
        !copied) {
      co_return copied.error();
    }
    if (Result<void> unchanged = co_await CheckSourceUnchangedAsync(source, *plan, *case_sensitive, prefixes,
                                                                    before->head, before->listing, *manifest, cancel);
        !unchanged) {
      co_return unchanged.error();
    }
    logger_.Log(kLogSyncCompleted, manifest->size(), source, destination);
    co_return generation;
  };
  Result<std::optional<BorrowedReviewContextGeneration>> answer = co_await attempt();
  // A failed attempt must not leave its generation behind: a retry makes a new one, and the caller
  // receives no record of the old.
  if (!answer && generation) (void)ContainedTree::DeleteTreeNoFollow(generation->storage_path);
  ::unlink(bundle.c_str());
  co_return answer;
}

}  // namespace drav
