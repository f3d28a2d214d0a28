/*
 * Finds the live process that claims a session from a directory of notes, each named by a pid and
 * holding the session id, a line feed and the start token. Claimants gathers the pids, and
 * LiveClaimantOtherThan reads their notes and returns the first match in directory order.
 * LiveClaimant is the same search with nobody excluded.
 */
#include "core/recording/agent_session_notes.h"

#include <dirent.h>

#include <charconv>
#include <climits>

#include "core/base/ascii_text.h"
#include "core/fs/shared_read.h"
#include "core/fs/path_text.h"
#include "core/recording/watcher_liveness.h"

namespace drav {

namespace {

constexpr size_t kMaxNoteBytes = 4096;

std::optional<int> PositiveDecimal(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    // Checked before parsing because from_chars would accept a leading minus sign; this also drops
    // "." and "..".
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (error != std::errc() || end != name.data() + name.size() || value <= 0 || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::vector<int> AgentSessionNotes::Claimants() const {
  std::vector<int> pids;
  const std::string directory = root_.Path("agent-sessions");
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    // Some file systems do not report an entry's type, so unknown ones are kept and judged by
    // name.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (std::optional<int> pid = PositiveDecimal(entry->d_name)) pids.push_back(*pid);
  }
  ::closedir(dir);
  return pids;
}

std::string AgentSessionNotes::Note(int pid) const {
  return JoinPath(root_.Path("agent-sessions"), std::to_string(pid));
}

std::optional<ProcessIncarnation> AgentSessionNotes::LiveClaimant(const SessionId& session_id,
                                                                  const GoneTest& gone) const {
  // Zero excludes nobody, since only a positive pid is compared.
  return LiveClaimantOtherThan(session_id, 0, gone ? gone : GoneTest(&WatcherLiveness::IsGone));
}

std::optional<ProcessIncarnation> AgentSessionNotes::LiveClaimantOtherThan(const SessionId& session_id,
                                                                           int excluded_pid,
                                                                           const GoneTest& gone) const {
  const GoneTest is_gone = gone ? gone : GoneTest(&WatcherLiveness::IsGone);
  for (int pid : Claimants()) {
    if (excluded_pid > 0 && pid == excluded_pid) continue;
    Result<std::string> text = SharedFileText::ReadAllTextShared(Note(pid), kMaxNoteBytes, /*follow_links=*/false);
    if (!text) continue;
    const size_t line_feed = text->find('\n');
    // Exactly one line feed is accepted: "id\ntoken" passes, while "id" alone or "id\ntoken\n" is
    // skipped.
    if (line_feed == std::string::npos || text->find('\n', line_feed + 1) != std::string::npos) continue;
    const std::optional<SessionId> noted = SessionId::Parse(std::string_view(*text).substr(0, line_feed));
    if (!noted || !EqualsIgnoreAsciiCase(noted->Text(), session_id.Text())) continue;
    const std::string token = text->substr(line_feed + 1);
    // A claimant that is gone does not end the search, as a later note may name the same session.
    if (is_gone(pid, token)) continue;
    return ProcessIncarnation{pid, token};
  }
  return std::nullopt;
}

}  // namespace drav
