/*
 * Finds the rollout file of a session, either by its id or by working directory and spawn time.
 * TryLocateSession needs only the file names in the whole tree. TryLocateWinner takes the files
 * Discover lists, dates each by its name or else by the file system, drops the old ones and lets
 * MatchRollout judge the first lines; IsCloserToSpawn then chooses among the matches. The caller's
 * `rejected` set carries final refusals from one call to the next, so those files are not opened
 * again.
 */
#include "core/harness/codex/codex_session_rollout_locator.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>

#include <charconv>
#include <filesystem>

#include "core/async/clock.h"
#include "core/base/ascii_text.h"
#include "core/base/guid_text.h"
#include "core/fs/shared_read.h"
#include "core/json/element_access.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using TimePoint = CodexSessionRolloutLocator::TimePoint;

// Makes two spellings of a directory comparable: "C:\work\" and "C:/work" both give "C:/work". The
// root "/" becomes empty, which still compares equal to another "/". Letter case and ".." are left
// as they are.
std::string NormalizeRolloutDirectory(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string_view FileName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Accepts digits only, so a sign or a space fails: in "2025-03", two characters at 5 give 3. A
// range that runs past the end gives none.
std::optional<int> Digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The file system's creation time, else its modification time.
std::optional<TimePoint> CreationTime(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) != 0) return std::nullopt;
  // statx also succeeds where the file system has no creation time to give; the returned mask, not
  // the return value, tells whether stx_btime was filled in.
  const struct statx_timestamp& stamp = (info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime : info.stx_mtime;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                                   std::chrono::nanoseconds(stamp.tv_nsec)));
}

// The local calendar day before the spawn.
std::chrono::year_month_day CutoffDay(TimePoint spawn) { return LocalDayOf(spawn - std::chrono::hours(24)); }

// A text member, or none when absent or null; false when present with
// another kind (the line is then passed over).
bool TextMember(const json::JsonElement& payload, std::string_view name, std::optional<std::string>& out) {
  out.reset();
  const std::optional<json::JsonElement> member = json::MemberOf(payload, name);
  if (!member || member->kind() == json::JsonElement::Kind::kNull) return true;
  // A member of another kind leaves `out` empty, and that makes the result false.
  out = json::StringOf(*member);
  return out.has_value();
}

}  // namespace

std::optional<CodexRollout> CodexSessionRolloutLocator::TryLocateSession(const std::string& sessions,
                                                                         std::string_view session_id) {
  const std::optional<std::string> canonical = GuidDigits(TrimAscii(session_id));
  if (!canonical) return std::nullopt;
  std::error_code error;
  if (!fs::is_directory(sessions, error)) return std::nullopt;
  const std::string suffix = HyphenatedGuid(*canonical) + ".jsonl";
  // Directories without read permission are passed over. Any other error ends the search, and the
  // caller cannot tell that from a session that was not found.
  fs::recursive_directory_iterator it(sessions, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("rollout-") || !name.ends_with(suffix)) continue;
    // The suffix alone would also fit a name where other text runs straight into the GUID, as in
    // "rollout-x<guid>.jsonl"; the extraction takes whole hyphen-separated parts.
    if (CodexPaths::ExtractSessionIdFromFileName(name) == canonical) {
      return CodexRollout{*canonical, it->path().string()};
    }
  }
  return std::nullopt;
}

// `rejected` may be null, and then every call judges all files anew. Its entries hold only for the
// same `cwd` and `spawn`, since both decide a refusal, so a set must not be shared between
// different searches.
Result<std::optional<CodexRollout>> CodexSessionRolloutLocator::TryLocateWinner(const std::string& sessions,
                                                                                const std::string& cwd,
                                                                                TimePoint spawn,
                                                                                std::set<std::string>* rejected) {
  std::error_code error;
  if (!fs::is_directory(sessions, error)) return std::optional<CodexRollout>();
  // The day before is included because a file made shortly before the spawn can lie in yesterday's
  // directory: for a spawn at 00:05 on 10 March, one from 23:59 is in 03/09.
  Result<std::vector<CodexRollout>> listed = CodexPaths::Discover(sessions, CutoffDay(spawn));
  if (!listed) return listed.error();
  std::optional<CodexRollout> winner;
  TimePoint winner_created{};
  const auto reject = [rejected](const std::string& path) {
    if (rejected != nullptr) rejected->insert(path);
  };
  for (CodexRollout& rollout : *listed) {
    if (rejected != nullptr && rejected->contains(rollout.path)) continue;
    std::optional<TimePoint> created = TryParseCreationFromFileName(rollout.path);
    if (!created) created = CreationTime(rollout.path);
    // A file that cannot be dated is skipped but not rejected, so a later call tries it again. The
    // same goes for one that cannot be read, below.
    if (!created) continue;
    if (!IsNewEnough(*created, spawn)) {
      reject(rollout.path);
      continue;
    }
    const std::optional<std::vector<std::string>> lines = ReadFirstLines(rollout.path);
    if (!lines) continue;
    switch (MatchRollout(*lines, cwd)) {
      case Match::kMatch:
        // winner_created means something only once there is a winner, so the test for none must
        // come first.
        if (!winner || IsCloserToSpawn(*created, winner_created, spawn)) {
          winner = std::move(rollout);
          winner_created = *created;
        }
        break;
      case Match::kMismatch:
        reject(rollout.path);
        break;
      // No line has named a directory yet, as when Codex is still writing the file, so it stays
      // open for the next call.
      case Match::kUndecided:
        break;
    }
  }
  return winner;
}

bool CodexSessionRolloutLocator::IsNewEnough(TimePoint created, TimePoint spawn) {
  // A file made before the spawn still passes within the slack, and the bound itself is included.
  return created >= spawn - kNewEnoughSlack;
}

bool CodexSessionRolloutLocator::IsCloserToSpawn(TimePoint candidate, TimePoint winner, TimePoint spawn) {
  const bool candidate_before = candidate < spawn;
  const bool winner_before = winner < spawn;
  // A file made at or after the spawn beats any earlier one, whatever the distance: for a spawn at
  // 12:00:00, 12:00:30 wins over 11:59:59. Distance decides only between two on the same side, and
  // on a tie the present winner stays.
  if (candidate_before != winner_before) return !candidate_before;
  const auto distance = [spawn](TimePoint at) { return at < spawn ? spawn - at : at - spawn; };
  return distance(candidate) < distance(winner);
}

CodexSessionRolloutLocator::Match CodexSessionRolloutLocator::MatchRollout(const std::vector<std::string>& lines,
                                                                          std::string_view cwd) {
  const std::string expected = NormalizeRolloutDirectory(cwd);
  bool cwd_seen = false;
  size_t examined = 0;
  for (const std::string& line : lines) {
    if (examined >= kMaxLines) break;
    if (TrimAscii(line).empty()) continue;
    // Blank lines do not count towards the limit, but lines that fail to parse do.
    ++examined;
    Result<json::JsonElement> root = json::ParseElement(line, json::VendorInputOptions());
    if (!root) continue;
    const std::optional<json::JsonElement> payload = json::MemberOf(*root, "payload");
    if (!payload || !json::ObjectOf(*payload)) continue;
    std::optional<std::string> source;
    std::optional<std::string> parent;
    std::optional<std::string> found;
    if (!TextMember(*payload, "thread_source", source)) continue;
    // Subagent and parent are tested before the directory, because a child thread may well run in
    // the same directory and must not be taken for the session itself.
    if (source == "subagent") return Match::kMismatch;
    if (!TextMember(*payload, "parent_thread_id", parent)) continue;
    if (parent) return Match::kMismatch;
    if (!TextMember(*payload, "cwd", found)) continue;
    if (found) {
      cwd_seen = true;
      if (NormalizeRolloutDirectory(*found) == expected) return Match::kMatch;
    }
  }
  // A different directory settles nothing until the lines run out, as a later line may still
  // match. Only then does having seen one turn undecided into a mismatch.
  return cwd_seen ? Match::kMismatch : Match::kUndecided;
}

std::optional<TimePoint> CodexSessionRolloutLocator::TryParseCreationFromFileName(std::string_view path) {
  std::string_view name = FileName(path);
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  // "rollout", the time's three date parts, then the UUID's five.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dash = name.find('-', start);
    parts.push_back(name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // "rollout-2025-03-10T09-08-07-<guid>" splits into 11 parts; the loop joins parts 1 to 5 back
  // into "2025-03-10T09-08-07". The last five are only counted here, not checked as a GUID.
  if (parts.size() <= 5 || parts.front() != "rollout") return std::nullopt;
  std::string stamp;
  for (size_t i = 1; i + 5 < parts.size(); ++i) {
    if (!stamp.empty()) stamp += "-";
    stamp += parts[i];
  }
  // yyyy-MM-ddTHH-mm-ss
  if (stamp.size() != 19 || stamp[4] != '-' || stamp[7] != '-' || stamp[10] != 'T' || stamp[13] != '-' ||
      stamp[16] != '-') {
    return std::nullopt;
  }
  const std::optional<int> year = Digits(stamp, 0, 4), month = Digits(stamp, 5, 2), day = Digits(stamp, 8, 2),
                           hour = Digits(stamp, 11, 2), minute = Digits(stamp, 14, 2), second = Digits(stamp, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // mktime would not refuse a day such as 30 February but roll it over into March, so the date is
  // checked first.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  struct tm local {};
  local.tm_year = *year - 1900;
  local.tm_mon = *month - 1;
  local.tm_mday = *day;
  local.tm_hour = *hour;
  local.tm_min = *minute;
  local.tm_sec = *second;
  // The name holds local time without saying whether daylight saving applied; -1 leaves that to
  // mktime.
  local.tm_isdst = -1;
  const time_t seconds = ::mktime(&local);
  if (seconds == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

std::optional<std::vector<std::string>> CodexSessionRolloutLocator::ReadFirstLines(const std::string& path) {
  Result<SharedLineReader> reader = SharedLineReader::Open(path);
  if (!reader) return std::nullopt;
  std::vector<std::string> lines;
  // A shorter file is fine and gives the lines it has. Blank lines use up the limit here.
  while (lines.size() < kMaxLines) {
    std::optional<std::string> line = reader->Next();
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  // Next also ends with none on a read error, so the error has to be asked for; lines read before
  // it are dropped.
  if (reader->error()) return std::nullopt;
  return lines;
}

}  // namespace drav
