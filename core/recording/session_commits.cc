/*
 * Reads the commits newly appended to a session's file and keeps track of which still wait to be
 * reported. ReadFrom turns a byte offset into parsed commits and the offset for the next read. A
 * CommitObservation carries that offset and the waiting list as a value: Collect adds to the list,
 * Pending shows it, and Delivered takes out what was sent. Collect, Rechecked and Delivered change
 * nothing in place, so the caller has to keep the observation they return.
 */
#include "core/recording/session_commits.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fs/shared_read.h"
#include "core/fs/unique_fd.h"
#include "core/fs/path_text.h"
#include "core/json/codec.h"
#include "core/logging/journal_load_report.h"
#include "core/logging/log.h"

namespace drav {

namespace {

constexpr size_t kSessionCommitsReadChunk = 64 * 1024;

const Logger& SessionCommitsLog() {
  static const Logger logger = LoggerFactory::Instance().CreateLogger("drav.recording.session_commits");
  return logger;
}

}  // namespace

SessionCommits SessionCommits::Of(const ConfigRoot& root, const SessionId& session_id) {
  return SessionCommits(root.Path({"commits", session_id.Text() + ".jsonl"}));
}

std::optional<ObservedCommit> SessionCommits::Parse(std::string_view line) {
  Result<ObservedCommit> commit = json::Read<ObservedCommit>(line);
  if (!commit) return std::nullopt;
  return *commit;
}

std::pair<std::vector<ObservedCommit>, int64_t> SessionCommits::ReadFrom(int64_t offset) const {
  std::vector<ObservedCommit> commits;
  Result<UniqueFd> fd = OpenRegularFileForRead(path_, /*follow_links=*/false);
  if (!fd) return {std::move(commits), offset};
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return {std::move(commits), offset};
  // With offset 500 and a file of 200 bytes, reading starts again at 0; with offset 200 it starts
  // at the end and finds nothing new.
  const int64_t start = info.st_size < offset ? 0 : offset;
  std::string bytes;
  char buffer[kSessionCommitsReadChunk];
  for (int64_t at = start;;) {
    const ssize_t got = ::pread(fd->get(), buffer, sizeof buffer, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      // What was read so far is dropped and the caller's own offset goes back, so the next call
      // reads the same range again without losing or doubling a commit.
      return {std::vector<ObservedCommit>{}, offset};
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  // Bytes after the last line feed may be a line still being written, so they are left for a later
  // call. From start 100, the bytes "ab\ncd" give last = 2 and a new offset of 103, where "cd"
  // begins.
  const size_t last = bytes.rfind('\n');
  if (last == std::string::npos) return {std::move(commits), start};
  std::string_view complete = std::string_view(bytes).substr(0, last);
  // A line that does not read is passed over for good (the offset moves on),
  // so it is reported once, here.
  JournalLoadReport dropped;
  while (!complete.empty()) {
    const size_t end = complete.find('\n');
    const std::string_view line = complete.substr(0, end);
    if (!line.empty()) {
      if (std::optional<ObservedCommit> commit = Parse(line)) {
        commits.push_back(std::move(*commit));
      } else {
        dropped.Drop(line.size() + 1, "a line does not read as a commit");
      }
    }
    if (end == std::string_view::npos) break;
    complete.remove_prefix(end + 1);
  }
  LogJournalLoad(SessionCommitsLog(), path_, dropped);
  return {std::move(commits), start + static_cast<int64_t>(last) + 1};
}

CommitObservation CommitObservation::Covered(SessionCommits commits) {
  CommitObservation observation(Kind::kCovered);
  observation.commits_ = std::move(commits);
  return observation;
}

std::optional<std::vector<ObservedCommit>> CommitObservation::Pending() const {
  switch (kind_) {
    case Kind::kUncovered:
      return std::nullopt;
    case Kind::kSubagent:
      if (lapsed_) return std::nullopt;
      return std::vector<ObservedCommit>{};
    case Kind::kCovered:
      // Commits gathered before the lapse are still given out; the answer turns to none only once
      // they are delivered.
      if (lapsed_ && waiting_.empty()) return std::nullopt;
      return waiting_;
  }
  return std::nullopt;
}

CommitObservation CommitObservation::Rechecked(const CommitObservation& observation, bool covered) {
  if (observation.kind_ == Kind::kUncovered) return observation;
  CommitObservation copy = observation;
  copy.lapsed_ = !covered;
  return copy;
}

CommitObservation CommitObservation::Collect() const {
  if (kind_ != Kind::kCovered || !commits_) return *this;
  // The list and the offset move together in one copy. Keeping one without the other would report
  // commits twice or skip them.
  CommitObservation copy = *this;
  auto [read, offset] = commits_->ReadFrom(offset_);
  copy.waiting_.insert(copy.waiting_.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  copy.offset_ = offset;
  return copy;
}

CommitObservation CommitObservation::Delivered(const std::optional<std::vector<ObservedCommit>>& sent) const {
  if (kind_ != Kind::kCovered || !sent) return *this;
  CommitObservation copy = *this;
  for (const ObservedCommit& commit : *sent) {
    // Matching is by value, one removal for each sent commit: waiting A, A, B with A sent leaves
    // A, B. Commits collected after `sent` was taken stay in the list.
    auto found = std::find(copy.waiting_.begin(), copy.waiting_.end(), commit);
    if (found != copy.waiting_.end()) copy.waiting_.erase(found);
  }
  return copy;
}

}  // namespace drav
