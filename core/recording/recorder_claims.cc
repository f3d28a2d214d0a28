/*
 * Keeps a claim file per key: its text names the kind and the holder, and its modification time is
 * the heartbeat. Read judges by the time alone and Contents by the text alone; TryTake and Keeps
 * consult both. After TryTake the holder has to keep calling Beat, because a claim whose time is
 * further than kFreshFor from now can be taken by another claimant.
 */
#include "core/recording/recorder_claims.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/move_aside.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"

namespace drav {

namespace {

constexpr size_t kMaxClaimBytes = 64 * 1024;
constexpr std::string_view kHosted = "hosted";
constexpr std::string_view kTerminal = "terminal";

std::chrono::system_clock::time_point FromTimespec(const timespec& time) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

timespec ToTimespec(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  // Floor keeps tv_nsec between 0 and 999,999,999 for times before the epoch as well: -0.25 s
  // becomes -1 s and 750,000,000 ns. Truncation would give negative nanoseconds, which utimensat
  // refuses.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  timespec out{};
  out.tv_sec = static_cast<time_t>(seconds.count());
  out.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  return out;
}

}  // namespace

RecorderClaims::RecorderClaims(WatcherPaths paths, const Clock& clock, std::optional<std::string> claimant,
                               AtomicWriteCalls& writes)
    : paths_(std::move(paths)), clock_(clock), claimant_(std::move(claimant)), writes_(writes) {}

std::optional<std::string> RecorderClaims::ClaimFile(std::string_view key) const {
  return paths_.FileFor(key, ".claim");
}

ClaimFreshness RecorderClaims::Read(std::string_view key) const {
  const std::optional<std::string> path = ClaimFile(key);
  if (!path) return ClaimFreshness::kNoClaim;
  struct stat info {};
  if (::lstat(path->c_str(), &info) != 0) {
    // A claim that cannot be checked counts as held.
    return errno == ENOENT || errno == ENOTDIR ? ClaimFreshness::kNoClaim : ClaimFreshness::kFresh;
  }
  const auto distance = clock_.UtcNow() - FromTimespec(info.st_mtim);
  // Times ahead of the clock are judged by distance too, so a claim stamped far in the future is
  // stale instead of staying fresh until the clock catches up.
  const auto magnitude = distance < decltype(distance)::zero() ? -distance : distance;
  return magnitude <= kFreshFor ? ClaimFreshness::kFresh : ClaimFreshness::kStale;
}

std::string RecorderClaims::Encode(bool hosted, std::string_view holder) {
  std::string text(hosted ? kHosted : kTerminal);
  text.push_back('\n');
  text += holder;
  return text;
}

ClaimContents RecorderClaims::Parse(std::string_view text) {
  const size_t line_feed = text.find('\n');
  // The holder must not be empty: "hosted" and "hosted\n" are both unreadable, while "hosted\nabc"
  // names "abc". Everything after the first line feed belongs to the holder.
  if (line_feed == std::string_view::npos || line_feed + 1 >= text.size()) return {};
  const std::string_view kind = text.substr(0, line_feed);
  if (kind != kHosted && kind != kTerminal) return {};
  return ClaimContents{true, std::string(text.substr(line_feed + 1)), kind == kHosted};
}

ClaimContents RecorderClaims::Contents(std::string_view key) const {
  const std::optional<std::string> path = ClaimFile(key);
  if (!path) return {};
  Result<std::string> text = SharedFileText::ReadAllTextShared(*path, kMaxClaimBytes, /*follow_links=*/false);
  if (!text) return {};
  return Parse(*text);
}

std::optional<std::string> RecorderClaims::Holder(std::string_view key) const {
  ClaimContents contents = Contents(key);
  return contents.readable ? contents.holder : std::nullopt;
}

bool RecorderClaims::TryTake(std::string_view key, std::string_view claimant, bool hosted) const {
  const std::optional<std::string> path = ClaimFile(key);
  if (!path) return false;
  // A fresh claim yields only to its own holder, who may rewrite it. A fresh claim without a
  // readable holder turns everyone away until it goes stale.
  if (Read(key) == ClaimFreshness::kFresh) {
    const std::optional<std::string> holder = Holder(key);
    if (!holder || *holder != claimant) return false;
  }
  if (!OwnerOnlyDirectory::Ensure(paths_.directory)) return false;
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  if (!WriteFileAtomicWith(writes_, *path, Encode(hosted, claimant), options)) return false;
  // Stamps the file from `clock_`, the clock Read compares with, instead of leaving the time the
  // write gave it.
  Beat(key);
  return true;
}

void RecorderClaims::Beat(std::string_view key) const {
  const std::optional<std::string> path = ClaimFile(key);
  if (!path) return;
  // Only a readable claim of another holder is left alone; an unreadable one is still refreshed.
  // Without `claimant_` the holder is not checked.
  if (claimant_) {
    ClaimContents contents = Contents(key);
    if (contents.readable && contents.holder != claimant_) return;
  }
  const timespec now = ToTimespec(clock_.UtcNow());
  // Access and modification time are both set; Read looks only at the latter.
  const timespec times[2] = {now, now};
  // A missing claim stays missing: utimensat never creates a file.
  (void)::utimensat(AT_FDCWD, path->c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// None means there was nothing to move: no usable path, no file that can be examined, or a
// readable claim. Otherwise the inner result tells how the move went. Freshness plays no part.
std::optional<Result<std::string>> RecorderClaims::SetAsideDamaged(std::string_view key) const {
  const std::optional<std::string> path = ClaimFile(key);
  if (!path) return std::nullopt;
  struct stat info {};
  if (::lstat(path->c_str(), &info) != 0) return std::nullopt;
  // The type is tested first, so a link or directory is moved aside without its contents being
  // read.
  if (S_ISREG(info.st_mode) && Contents(key).readable) return std::nullopt;
  return MoveAside(*path, clock_.UtcNow());
}

// A stale claim is still kept. It is lost only when it is gone or, with `claimant_` set, when it
// readably names another holder; an unreadable claim counts as kept.
bool RecorderClaims::Keeps(std::string_view key) const {
  if (Read(key) == ClaimFreshness::kNoClaim) return false;
  if (!claimant_) return true;
  ClaimContents contents = Contents(key);
  if (contents.readable && contents.holder) return *contents.holder == *claimant_;
  return true;
}

// Deletes the claim whoever holds it; ReleaseIfHeldBy is the form that checks first.
void RecorderClaims::Release(std::string_view key) const {
  if (const std::optional<std::string> path = ClaimFile(key)) (void)::unlink(path->c_str());
}

void RecorderClaims::ReleaseIfHeldBy(std::string_view key, std::optional<std::string_view> claimant) const {
  const std::optional<std::string> holder = Holder(key);
  // Without a claimant, only a claim with no readable holder matches. A named claimant never
  // releases such a claim.
  const bool same = holder ? claimant && *holder == *claimant : !claimant;
  if (same) Release(key);
}

}  // namespace drav
