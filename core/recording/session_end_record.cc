/*
 * Lets several processes agree, through one small file, on who posts the end of a session.
 * TryClaim creates the file exclusively, and a process that finds it already there goes on to
 * TakeOverIfStale, which decides by the recorded state and time. MarkPosted and Settle write a
 * final state, after which a later claim that reads it answers kFinished. Prune clears out old
 * records. Nothing is kept in memory between calls, and the caller supplies the current time.
 */
#include "core/recording/session_end_record.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/base/sha256_hex.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/fs/unique_fd.h"
#include "core/fs/watcher_heartbeat.h"
#include "core/json/values.h"
#include "core/recording/session_ids.h"

namespace drav {

namespace {

constexpr std::string_view kClaimed = "claimed";
constexpr std::string_view kPosted = "posted";
constexpr std::string_view kSettled = "settled";
constexpr std::string_view kSuffix = ".session-end";
constexpr size_t kMaxRecordBytes = 4096;

int64_t UnixNanos(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

Result<void> Replace(AtomicWriteCalls& writes, const std::string& path, std::string_view state,
                     std::chrono::system_clock::time_point now) {
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  return WriteFileAtomicWith(writes, path, SessionEndRecord::Encode(state, now), options);
}

}  // namespace

std::optional<std::string> SessionEndRecord::PathOf(const WatcherPaths& paths, std::string_view session_id,
                                                    const ProcessIncarnation& incarnation) {
  // The canonical form brings the dashed and undashed spellings of a GUID to the same file; a
  // blank id falls back to its raw text. The hashed start token tells apart two processes that
  // were given the same pid one after the other.
  const std::string id = SessionIds::Canonical(session_id).value_or(std::string(session_id));
  std::string stem =
      id + "." + std::to_string(incarnation.pid) + "-" + Sha256Hex(incarnation.start_token).substr(0, 16);
  return paths.FileFor(stem, kSuffix);
}

std::string SessionEndRecord::Encode(std::string_view state, std::chrono::system_clock::time_point now) {
  std::string text(state);
  text.push_back('\n');
  text += WatcherHeartbeat::Format(json::DateTimeOffset::FromUnixNanos(UnixNanos(now)));
  return text;
}

SessionEndState SessionEndRecord::Parse(std::string_view text) {
  SessionEndState out;
  const size_t line_feed = text.find('\n');
  out.state = std::string(text.substr(0, line_feed));
  // A text without a line feed yields a state but no time. For "claimed" that means its age is
  // unknown, and TakeOverIfStale does not treat it as held.
  if (line_feed == std::string_view::npos) return out;
  std::string_view rest = text.substr(line_feed + 1);
  rest = rest.substr(0, rest.find('\n'));
  if (std::optional<json::DateTimeOffset> time = json::DateTimeOffset::Parse(rest)) {
    out.time = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(time->ToUnixNanos())));
  }
  return out;
}

SessionEndState SessionEndRecord::Read(const std::string& path) {
  Result<std::string> text = SharedFileText::ReadAllTextShared(path, kMaxRecordBytes, /*follow_links=*/false);
  // An unreadable record has no state, so it counts as neither finished, held nor settled.
  if (!text) return {};
  return Parse(*text);
}

SessionEndClaim SessionEndRecord::TryClaim(AtomicWriteCalls& writes, const WatcherPaths& paths,
                                           std::string_view session_id, const ProcessIncarnation& incarnation,
                                           std::chrono::system_clock::time_point now) {
  const std::optional<std::string> path = PathOf(paths, session_id, incarnation);
  // An id that names no file in the directory cannot be coordinated: the
  // session end is posted all the same.
  if (!path) return SessionEndClaim::kClaimed;
  if (!OwnerOnlyDirectory::Ensure(paths.directory)) return SessionEndClaim::kClaimed;
  // Exclusive creation picks the winner: of several processes that try at once, one creates the
  // file and the others get EEXIST.
  Result<UniqueFd> created = OwnerOnlyFile::CreateNew(*path);
  if (created) {
    (void)WriteAll(created->get(), Encode(kClaimed, now));
    (void)::fsync(created->get());
    return SessionEndClaim::kClaimed;
  }
  // Only EEXIST shows that another process has a record here. Other errors say nothing of a rival,
  // so the session end goes ahead.
  if (created.error().system.value() == EEXIST) return TakeOverIfStale(writes, *path, now);
  return SessionEndClaim::kClaimed;
}

SessionEndClaim SessionEndRecord::TakeOverIfStale(AtomicWriteCalls& writes, const std::string& path,
                                                  std::chrono::system_clock::time_point now) {
  const SessionEndState record = Read(path);
  if (record.state == kPosted || record.state == kSettled) return SessionEndClaim::kFinished;
  if (record.state == kClaimed && record.time) {
    // The distance is taken in both directions, because the clock may have been set back since the
    // claim. A claim 10 s ahead of now is held, one 45 s ahead is taken over; a plain subtraction
    // would hold the latter until the clock caught up.
    const auto distance = now > *record.time ? now - *record.time : *record.time - now;
    if (distance < kHeldFor) return SessionEndClaim::kHeld;
  }
  // Claiming fails open: a record that cannot be replaced still claims.
  (void)Replace(writes, path, kClaimed, now);
  return SessionEndClaim::kClaimed;
}

bool SessionEndRecord::MarkPosted(AtomicWriteCalls& writes, const WatcherPaths& paths, std::string_view session_id,
                                  const ProcessIncarnation& incarnation, std::chrono::system_clock::time_point now) {
  const std::optional<std::string> path = PathOf(paths, session_id, incarnation);
  if (!path) return false;
  struct stat info {};
  // Marking needs a record that is already there, normally from TryClaim; it creates none, and a
  // link in its place is refused rather than followed.
  if (::lstat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return Replace(writes, *path, kPosted, now).has_value();
}

bool SessionEndRecord::Settle(AtomicWriteCalls& writes, const WatcherPaths& paths, std::string_view session_id,
                              const ProcessIncarnation& incarnation, std::chrono::system_clock::time_point now) {
  const std::optional<std::string> path = PathOf(paths, session_id, incarnation);
  if (!path) return false;
  // A posted record is already final and is not overwritten. The answer is true, yet IsSettled
  // stays false for it. Unlike MarkPosted, this method goes on to create a record that is missing.
  if (Read(*path).state == kPosted) return true;
  if (!OwnerOnlyDirectory::Ensure(paths.directory)) return false;
  return Replace(writes, *path, kSettled, now).has_value();
}

bool SessionEndRecord::IsSettled(const WatcherPaths& paths, std::string_view session_id,
                                 const ProcessIncarnation& incarnation) {
  const std::optional<std::string> path = PathOf(paths, session_id, incarnation);
  return path && Read(*path).state == kSettled;
}

void SessionEndRecord::Prune(const WatcherPaths& paths, std::chrono::system_clock::time_point now,
                             const std::set<std::string>& live_session_ids) {
  std::vector<std::string> prefixes;
  for (const std::string& id : live_session_ids) {
    // The final dot ends the id, so that the live id "ab" spares "ab.12-..." but not "abc.12-...".
    // The ids go through the same canonical form as in PathOf, or the prefixes would not match the
    // file names.
    prefixes.push_back(SessionIds::Canonical(id).value_or(id) + ".");
  }
  DIR* dir = ::opendir(paths.directory.c_str());
  if (dir == nullptr) return;
  const auto cutoff = now - kPruneAfter;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    bool live = false;
    for (const std::string& prefix : prefixes) live = live || name.starts_with(prefix);
    // The record of a live session stays whatever its age, since deleting it would forget that its
    // end was already posted.
    if (live) continue;
    const std::string path = JoinPath(paths.directory, name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const auto written =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // The age counts from the last state change, because every replacement gives the file a new
    // modification time.
    if (written < cutoff) (void)::unlink(path.c_str());
  }
  ::closedir(dir);
}

}  // namespace drav
