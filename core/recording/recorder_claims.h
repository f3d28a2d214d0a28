#pragma once

// Cross-process claims on recorded transcripts: one file per recording key
// in the watcher directory, "<key>.claim", holding the kind ("hosted" or
// "terminal"), a line feed and the holder, without a final line feed. The
// holder keeps its claim fresh by setting the file's modification time; a
// claim untouched for more than 60 s may be taken over. Every answer leans
// to safety: a claim whose time cannot be read is held, a claim that cannot
// be written is not taken.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/fs/atomic_write.h"
#include "core/recording/watcher_paths.h"

namespace drav {

enum class ClaimFreshness { kNoClaim = 0, kFresh = 1, kStale = 2 };

struct ClaimContents {
  bool readable = false;
  std::optional<std::string> holder;
  bool hosted = false;

  bool operator==(const ClaimContents&) const = default;
};

class RecorderClaims {
 public:
  static constexpr std::chrono::seconds kFreshFor{60};

  // `clock` and `writes` (every claim is written through them) must outlive
  // this. `claimant` is this process's holder text (the daemon's name); may
  // be absent.
  RecorderClaims(WatcherPaths paths, const Clock& clock, std::optional<std::string> claimant, AtomicWriteCalls& writes);

  // "<key>.claim" in the watcher directory; none for a key that is not a
  // plain file name (every operation then answers its negative).
  std::optional<std::string> ClaimFile(std::string_view key) const;

  ClaimFreshness Read(std::string_view key) const;
  ClaimContents Contents(std::string_view key) const;
  std::optional<std::string> Holder(std::string_view key) const;
  // False when another holder's claim is fresh or the claim cannot be written.
  bool TryTake(std::string_view key, std::string_view claimant, bool hosted) const;
  // Sets the claim's modification time to the clock's now, unless another
  // holder took it; never recreates a released claim.
  void Beat(std::string_view key) const;
  // Moves aside a claim that names no claim (a directory, a link, or text
  // that is no kind and holder), so that it blocks the key neither for the
  // 60 s of its freshness nor for good. Called only under the key's spawn
  // lock, where no writer is midway through a claim. None when there was
  // nothing damaged to move; else where it went or why it could not move.
  std::optional<Result<std::string>> SetAsideDamaged(std::string_view key) const;
  // The claim exists and, as far as it can be read, names this claimant.
  bool Keeps(std::string_view key) const;
  void Release(std::string_view key) const;
  void ReleaseIfHeldBy(std::string_view key, std::optional<std::string_view> claimant) const;

  // The file text of a claim.
  static std::string Encode(bool hosted, std::string_view holder);
  // The contents of a claim file's text.
  static ClaimContents Parse(std::string_view text);

 private:
  WatcherPaths paths_;
  const Clock& clock_;
  std::optional<std::string> claimant_;
  AtomicWriteCalls& writes_;
};

}  // namespace drav
