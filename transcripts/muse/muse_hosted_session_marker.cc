/*
 * Stores one JSON marker per hosted session in a folder under the home. Write, TryRead and Delete
 * all find the file through PathFor, so every accepted spelling of a UUID leads to the same
 * marker. Sweep needs no ids: it walks the folder and lets SweepOne judge each file by its age and
 * its owner process. Nothing is kept in memory between calls; the files are the only shared state.
 */
#include "transcripts/muse/muse_hosted_session_marker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/async/clock.h"
#include "core/base/ascii_text.h"
#include "core/base/guid_text.h"
#include "core/config/config_root.h"
#include "core/fs/atomic_write.h"
#include "core/fs/shared_read.h"
#include "core/json/codec.h"
#include "core/process/process_start_token.h"

DRAV_JSON_INSTANTIATE(MuseHostedSessionMarker)

namespace drav {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kMuseMarkerDirMode = 0700;
constexpr mode_t kMuseMarkerFileMode = 0600;

// The marker in `text`; none when it is the literal null or no marker.
// `is_null` tells the two apart.
std::optional<MuseHostedSessionMarker> ParseMarker(std::string_view text, bool& is_null) {
  is_null = TrimAscii(text) == "null";
  if (is_null) return std::nullopt;
  Result<MuseHostedSessionMarker> read = json::Read<MuseHostedSessionMarker>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// A marker whose owner process still runs keeps its session's link however
// old it is.
bool OwnerStillRuns(const MuseHostedSessionMarker& marker) {
  // Without a token and a positive pid there is no process to ask about, so age alone decides.
  if (!marker.owner_pid || !marker.owner_token || *marker.owner_pid <= 0) return false;
  // The system can give a pid to a new process once the old one has ended, so the start token has
  // to match too. An empty answer counts as not running.
  return ProcessStartToken::Matches(*marker.owner_pid, *marker.owner_token) == std::optional<bool>(true);
}

}  // namespace

MuseHostedSessionMarker MuseHostedSessionMarker::WithOwner(std::string token, int32_t pid) const {
  MuseHostedSessionMarker copy = *this;
  copy.owner_token = std::move(token);
  copy.owner_pid = pid;
  return copy;
}

std::string MuseHostedSessionMarker::DirectoryFor(std::string_view home) {
  return ConfigRoot::UnderHome(home).Path("muse-hosted");
}

Result<std::string> MuseHostedSessionMarker::Dashless(std::string_view session_id) {
  std::optional<std::string> digits = GuidDigitsLenient(session_id);
  if (!digits) return Error::Make(ErrorReason::kInvalid, "A Muse session id is a UUID.");
  return std::move(*digits);
}

Result<std::string> MuseHostedSessionMarker::PathFor(std::string_view home, std::string_view session_id) {
  Result<std::string> digits = Dashless(session_id);
  if (!digits) return digits.error();
  // The name is made from the digits Dashless returns, not from the id as given, so no slash or
  // dot of the id reaches the path.
  return (fs::path(DirectoryFor(home)) / (*digits + ".json")).string();
}

Result<void> MuseHostedSessionMarker::Write(std::string_view home, const MuseHostedSessionMarker& marker) {
  Result<std::string> path = PathFor(home, marker.session_id);
  if (!path) return path.error();
  const std::string directory = DirectoryFor(home);
  std::error_code error;
  // create_directories returns false without an error when the folder already exists, hence the
  // second test. The chmod then runs for an existing folder as well, which resets its mode on each
  // write and makes the result independent of the umask.
  if (fs::create_directories(directory, error) || !error) {
    if (::chmod(directory.c_str(), kMuseMarkerDirMode) != 0) return Error::FromErrno(errno, "Securing", directory);
  }
  if (error) return Error::FromErrno(error.value(), "Creating", directory);
  Result<std::string> text = json::Write(marker);
  if (!text) return text.error();
  return WriteFileAtomic(*path, *text,
                         AtomicWriteOptions{.mode = kMuseMarkerFileMode, .follow_links = false, .sync = false});
}

std::optional<MuseHostedSessionMarker> MuseHostedSessionMarker::TryRead(std::string_view home,
                                                                        std::string_view session_id) {
  Result<std::string> path = PathFor(home, session_id);
  if (!path) return std::nullopt;
  Result<std::string> text = SharedFileText::ReadAllTextShared(*path);
  if (!text) return std::nullopt;
  bool is_null = false;
  return ParseMarker(*text, is_null);
}

void MuseHostedSessionMarker::Delete(std::string_view home, std::string_view session_id) {
  Result<std::string> path = PathFor(home, session_id);
  if (path) ::unlink(path->c_str());
}

void MuseHostedSessionMarker::Sweep(std::string_view home, const Clock& clock, std::chrono::nanoseconds age) {
  const std::string directory = DirectoryFor(home);
  std::error_code error;
  if (!fs::is_directory(directory, error)) return;
  // Taken once, so all files are measured against the same instant. At 12:00 with an age of one
  // hour the cutoff is 11:00: a marker of 11:30 stays, and one of 10:30 goes unless its owner
  // runs.
  const auto cutoff = clock.UtcNow() - std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
  fs::directory_iterator it(directory, error);
  // The error code forms do not throw; an error in the walk ends the sweep, and the remaining
  // files stay.
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    // is_regular_file follows links, so a link to a regular file is taken too; the unlink in
    // SweepOne then removes the link and not its target.
    if (it->path().extension() != ".json" || !it->is_regular_file(kind_error)) continue;
    SweepOne(it->path().string(), cutoff);
  }
}

void MuseHostedSessionMarker::SweepOne(const std::string& path, std::chrono::system_clock::time_point cutoff) {
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return;
  bool is_null = false;
  const std::optional<MuseHostedSessionMarker> marker = ParseMarker(*text, is_null);
  bool stale = false;
  if (marker) {
    // Both sides are UTC ticks, so the offset of `written_at` does not matter. The comparison is
    // strict, and a marker written exactly at the cutoff stays. Age is tested first, so the
    // process is looked up only for old markers.
    stale = marker->written_at.utc_ticks < json::DateTimeOffset::FromSystemTime(cutoff).utc_ticks &&
            !OwnerStillRuns(*marker);
  } else {
    // Content that is no marker is aged by its file; a file that cannot be
    // examined is left for a later sweep.
    const std::optional<std::chrono::system_clock::time_point> written = LastWriteTimeOf(path);
    stale = written && *written < cutoff;
  }
  if (stale) ::unlink(path.c_str());
}

}  // namespace drav
