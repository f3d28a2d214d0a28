#pragma once

// The commits of a session: the per-session commit file that the tool's git
// post-commit hook appends to ("commits/<session>.jsonl" under the
// configuration root, one ObservedCommit per line), and what a recorder knows
// of them until they are reported with an upload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/config_root.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/recording/session_ids.h"

namespace drav {

class SessionCommits {
 public:
  static SessionCommits Of(const ConfigRoot& root, const SessionId& session_id);

  // The complete lines from `offset` (from 0 when the file shrank below it),
  // and the offset after the last line feed. A missing or unreadable file
  // gives no commits and keeps the offset.
  std::pair<std::vector<ObservedCommit>, int64_t> ReadFrom(int64_t offset) const;
  static std::optional<ObservedCommit> Parse(std::string_view line);

  const std::string& Path() const { return path_; }
  bool operator==(const SessionCommits&) const = default;

 private:
  explicit SessionCommits(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Which commits of a session wait to be reported with the next upload.
class CommitObservation {
 public:
  enum class Kind { kUncovered, kSubagent, kCovered };

  static CommitObservation Uncovered() { return CommitObservation(Kind::kUncovered); }
  static CommitObservation Subagent() { return CommitObservation(Kind::kSubagent); }
  static CommitObservation Covered(SessionCommits commits);

  Kind kind() const { return kind_; }
  bool Lapsed() const { return lapsed_; }
  // None: commits are not reported; empty: nothing new.
  std::optional<std::vector<ObservedCommit>> Pending() const;
  int64_t Offset() const { return offset_; }

  static CommitObservation Rechecked(const CommitObservation& observation, bool covered);
  // Covered only (others are returned unchanged): the new commits read.
  CommitObservation Collect() const;
  // Covered only: the commits of `sent` no longer wait (each removed once).
  CommitObservation Delivered(const std::optional<std::vector<ObservedCommit>>& sent) const;

  bool operator==(const CommitObservation&) const = default;

 private:
  explicit CommitObservation(Kind kind) : kind_(kind) {}

  Kind kind_;
  bool lapsed_ = false;
  std::optional<SessionCommits> commits_;
  std::vector<ObservedCommit> waiting_;
  int64_t offset_ = 0;
};

}  // namespace drav
