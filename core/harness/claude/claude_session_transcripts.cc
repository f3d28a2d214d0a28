/*
 * Finds the transcript file of a Claude Code session, either by guessing from time and working
 * directory or by a known id. TryLocateWinner scans one project directory and filters by name,
 * owner, age and finally content, leaving the reading of files to the end. TryLocateSession builds
 * file names from the id and also searches the sibling project directories. Both accept only files
 * that pass IsOwnTranscriptIn, and both return paths under the resolved directory, so a linked
 * directory gives the same path as its target.
 */
#include "core/harness/claude/claude_session_transcripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/base/ascii_text.h"
#include "core/base/guid_text.h"
#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"
#include "core/harness/disabled_sessions.h"
#include "core/json/codec.h"
#include "core/json/json.h"

namespace drav {
namespace claude_transcript_json {

// The one member of a transcript line the match reads.
struct CwdLine {
  // Optional, since a line without it is no error; MatchTranscript moves on to the next line.
  std::optional<std::string> cwd;
  bool operator==(const CwdLine&) const = default;
  static constexpr auto kJson = json::Record("ClaudeTranscriptCwdLine", json::Member("cwd", &CwdLine::cwd));
};

}  // namespace claude_transcript_json
}  // namespace drav

DRAV_JSON_INSTANTIATE(drav::claude_transcript_json::CwdLine)

namespace drav {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

constexpr std::string_view kExtension = ".jsonl";

TimePoint FromStatx(const struct statx_timestamp& stamp) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                                    std::chrono::nanoseconds(stamp.tv_nsec)));
}

// The file's creation and last-write times; the creation time is the
// last-write time where the file system keeps none.
std::optional<std::pair<TimePoint, TimePoint>> FileTimes(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &info) != 0) return std::nullopt;
  const TimePoint written = FromStatx(info.stx_mtime);
  // statx reports in stx_mask which fields it filled in, so the creation time may be used only
  // when its bit is set.
  const TimePoint created = (info.stx_mask & STATX_BTIME) != 0 ? FromStatx(info.stx_btime) : written;
  return std::make_pair(created, written);
}

// The final target of a directory link; the path itself otherwise.
std::string ResolveDirectory(const std::string& directory) {
  std::error_code error;
  if (!fs::is_symlink(directory, error)) return directory;
  fs::path target = fs::canonical(directory, error);
  return error ? directory : target.string();
}

bool HasTranscriptExtension(std::string_view name) {
  // The strict comparison refuses a file named just ".jsonl", which has no session part.
  return name.size() > kExtension.size() &&
         EqualsIgnoreAsciiCase(name.substr(name.size() - kExtension.size()), kExtension);
}

// "\" as "/", trailing "/" dropped.
std::string NormalizeDirectory(std::string_view path) {
  // "C:\work\repo\" becomes "C:/work/repo", and "/" becomes empty. Case is left alone, and both
  // sides of a comparison must pass through here.
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// A regular file of this user whose real path stays in `directory` (a link
// leading out of it is refused).
bool IsOwnTranscriptIn(const std::string& path, const std::string& directory) {
  struct stat info{};
  // stat follows links, so type and owner are those of the target; the check below then settles
  // where that target lies.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return false;
  return CanonicalPath::IsWithin(path, directory);
}

std::optional<std::string> FindIn(const std::string& directory, const std::vector<std::string>& names) {
  const std::string resolved = ResolveDirectory(directory);
  for (const std::string& name : names) {
    const std::string candidate = (fs::path(resolved) / (name + std::string(kExtension))).string();
    if (IsOwnTranscriptIn(candidate, resolved)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SessionTranscriptLocator::SessionIdFromFileName(std::string_view path) {
  const std::string_view name = FileNamePart(path);
  if (!HasTranscriptExtension(name)) return std::nullopt;
  std::string digits;
  for (char c : name.substr(0, name.size() - kExtension.size())) {
    if (c != '-') digits.push_back(c);
  }
  // Hyphens are dropped wherever they stand and case is folded, so "0A1B2C3D-..." and its bare
  // lower-case form give the same id. Exactly 32 hexadecimal digits must remain.
  digits = ToLowerAscii(digits);
  if (digits.size() != 32) return std::nullopt;
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return digits;
}

bool SessionTranscriptLocator::IsNewEnough(TimePoint created, TimePoint written, TimePoint since) {
  // The later of the two times counts, so an old transcript that was written to again still
  // qualifies: created 09:00, written 12:00, since 11:00 passes. The slack also lets in files
  // slightly older than `since`.
  return std::max(created, written) >= since - kNewEnoughSlack;
}

std::vector<std::string> SessionTranscriptLocator::ReadFirstLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) return lines;
  size_t read = 0;
  std::string line;
  // Both limits are tested between lines, so a line is read whole and its JSON is not cut in the
  // middle.
  while (lines.size() < kMaxLines && read < kMaxReadBytes && std::getline(in, line)) {
    read += line.size() + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A byte order mark can stand only at the very start of the file, and the line would not begin
    // with its JSON text if it stayed.
    if (lines.empty() && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    lines.push_back(std::move(line));
  }
  return lines;
}

SessionTranscriptLocator::Match SessionTranscriptLocator::MatchTranscript(const std::vector<std::string>& lines,
                                                                          std::string_view cwd) {
  const std::string target = NormalizeDirectory(cwd);
  bool seen = false;
  size_t looked = 0;
  for (const std::string& line : lines) {
    if (TrimAscii(line).empty()) continue;
    // Blank lines are not counted, but lines that fail to parse are, which bounds the parsing
    // work.
    if (++looked > kMaxLines) break;
    Result<claude_transcript_json::CwdLine> read =
        json::Read<claude_transcript_json::CwdLine>(line, json::VendorInputOptions());
    if (!read || !read->cwd) continue;
    seen = true;
    if (NormalizeDirectory(*read->cwd) == target) return Match::kMatch;
  }
  // A mismatch means that some line named a directory and none named this one; unknown means that
  // no line has named one so far. TryLocateWinner treats only the first as final.
  return seen ? Match::kMismatch : Match::kUnknown;
}

std::optional<SessionTranscriptFile> SessionTranscriptLocator::TryLocateWinner(const std::string& project_dir,
                                                                           std::string_view cwd, TimePoint since,
                                                                           std::set<std::string>* excluded) {
  std::error_code error;
  if (!fs::is_directory(project_dir, error)) return std::nullopt;
  const std::string resolved = ResolveDirectory(project_dir);
  fs::directory_iterator entries(resolved, error);
  if (error) return std::nullopt;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!HasTranscriptExtension(name)) continue;
    const std::string path = (fs::path(resolved) / name).string();
    if (!IsOwnTranscriptIn(path, resolved)) continue;
    if (excluded != nullptr && excluded->contains(path)) continue;
    const std::optional<std::string> session = SessionIdFromFileName(path);
    if (!session) {
      // The name will not turn into a session id later, so the file is remembered and skipped in
      // later calls that share the set. Files that are too old or still unknown are not added,
      // because further writing can change both.
      if (excluded != nullptr) excluded->insert(path);
      continue;
    }
    const std::optional<std::pair<TimePoint, TimePoint>> times = FileTimes(path);
    if (!times || !IsNewEnough(times->first, times->second, since)) continue;
    switch (MatchTranscript(ReadFirstLines(path), cwd)) {
      case Match::kMatch:
        // The first match in directory order is returned, and that order is unspecified; matches
        // are not ranked by time.
        return SessionTranscriptFile{*session, path};
      case Match::kMismatch:
        if (excluded != nullptr) excluded->insert(path);
        break;
      case Match::kUnknown:
        break;
    }
  }
  return std::nullopt;
}

std::optional<SessionTranscriptFile> SessionTranscriptLocator::TryLocateSession(const std::string& project_dir,
                                                                            std::string_view session_id) {
  const std::optional<std::string> canonical = SessionIdNames::Canonical(session_id);
  if (!canonical || !GuidDigits(*canonical)) return std::nullopt;
  // The id as it was given is tried first, then its canonical spelling, because file names may be
  // case-sensitive.
  std::vector<std::string> names{std::string(TrimAscii(session_id))};
  if (names.front() != *canonical) names.push_back(*canonical);
  // A hit in the expected directory settles it, without looking for the same session elsewhere.
  if (std::optional<std::string> path = FindIn(project_dir, names)) return SessionTranscriptFile{*canonical, *path};
  // Every other project directory of the same configuration home.
  std::error_code error;
  const fs::path projects = fs::path(project_dir).parent_path();
  fs::directory_iterator entries(projects, error);
  if (error) return std::nullopt;
  std::optional<std::string> found;
  for (const fs::directory_entry& entry : entries) {
    if (!entry.is_directory(error)) continue;
    std::optional<std::string> path = FindIn(entry.path().string(), names);
    if (!path) continue;
    // Two different files for one session leave no way to choose, so neither is returned.
    // Directories that link to the same place resolve to equal paths and do not conflict.
    if (found && *found != *path) return std::nullopt;
    found = std::move(path);
  }
  if (!found) return std::nullopt;
  return SessionTranscriptFile{*canonical, *found};
}

}  // namespace drav
