#pragma once

// The records in which a recorded transcript reaches the server (raw batches,
// their acknowledgement, the repository facts and observed commits that ride
// along), the two summary bodies the command-line tool posts, and the pure
// rules by which a drain becomes batches: which facts and commits to attach,
// how a drain is split, where the recorder continues after a send.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/json/json.h"

namespace drav {

// The repository facts of a session; also the "repository" of the
// session-end post.
struct RepositoryPayload {
  std::optional<std::string> user_name;
  std::optional<std::string> user_email;
  std::optional<std::string> remote_url;
  std::optional<std::string> host;
  std::optional<std::string> owner;
  std::optional<std::string> repo_name;
  std::optional<std::string> branch;
  std::optional<int32_t> pr_number;
  std::optional<std::string> pr_title;
  std::optional<std::string> pr_url;
  std::optional<std::string> pr_head_ref;

  bool operator==(const RepositoryPayload&) const = default;
  static constexpr auto kJson = json::Record(
      "RepositoryPayload", json::Member("user_name", &RepositoryPayload::user_name),
      json::Member("user_email", &RepositoryPayload::user_email),
      json::Member("remote_url", &RepositoryPayload::remote_url), json::Member("host", &RepositoryPayload::host),
      json::Member("owner", &RepositoryPayload::owner), json::Member("repo_name", &RepositoryPayload::repo_name),
      json::Member("branch", &RepositoryPayload::branch), json::Member("pr_number", &RepositoryPayload::pr_number),
      json::Member("pr_title", &RepositoryPayload::pr_title), json::Member("pr_url", &RepositoryPayload::pr_url),
      json::Member("pr_head_ref", &RepositoryPayload::pr_head_ref));
};

// One commit made during a session, as the post-commit hook journaled it;
// also one line of the session's commit journal.
struct ObservedCommit {
  std::string sha;
  std::optional<std::string> owner;
  std::optional<std::string> repo_name;
  std::optional<std::string> branch;
  std::optional<json::DateTimeOffset> committed_at;
  std::string message;

  bool operator==(const ObservedCommit&) const = default;
  static constexpr auto kJson = json::Record(
      "ObservedCommit", json::Member("sha", &ObservedCommit::sha).Required(),
      json::Member("owner", &ObservedCommit::owner), json::Member("repo_name", &ObservedCommit::repo_name),
      json::Member("branch", &ObservedCommit::branch), json::Member("committed_at", &ObservedCommit::committed_at),
      json::Member("message", &ObservedCommit::message).Required());
};

// One raw upload of a transcript's lines. Also one line of the transcript
// spool and the body of the transcript hook post.
struct TranscriptBatch {
  std::string session_id;
  std::optional<std::string> agent_id;
  // Redacted lines in file order.
  std::vector<std::string> lines;
  // The file line number of each line; as many as `lines` in a batch the
  // daemon builds.
  std::optional<std::vector<int32_t>> line_numbers;
  // Only the first part of a split drain carries it.
  std::optional<RepositoryPayload> repository;
  std::optional<std::string> vendor;
  // Carried for the server; the daemon never sets it but keeps it when a
  // spooled batch holds it.
  bool strict = false;
  // Null: nothing known of the session's commits; empty: covered, nothing new.
  std::optional<std::vector<ObservedCommit>> observed_commits;
  bool more_follows = false;
  // Set only on spooled batches of vendors with a canonical projection.
  std::optional<std::string> transcript_path;

  bool operator==(const TranscriptBatch&) const = default;
  static constexpr auto kJson = json::Record(
      "TranscriptBatch", json::Member("session_id", &TranscriptBatch::session_id).Required(),
      json::Member("agent_id", &TranscriptBatch::agent_id),
      json::Member("lines", &TranscriptBatch::lines).Required(),
      json::Member("line_numbers", &TranscriptBatch::line_numbers),
      json::Member("repository", &TranscriptBatch::repository),
      json::Member("vendor", &TranscriptBatch::vendor).OmitWhenNull(),
      json::Member("strict", &TranscriptBatch::strict).OmitWhenDefault(),
      json::Member("observed_commits", &TranscriptBatch::observed_commits).OmitWhenNull(),
      json::Member("more_follows", &TranscriptBatch::more_follows).OmitWhenDefault(),
      json::Member("transcript_path", &TranscriptBatch::transcript_path).OmitWhenNull());
};

// The server's answer to an acknowledged batch: the first line it lacks.
struct TranscriptBatchAck {
  int32_t next_line_number = 0;

  bool operator==(const TranscriptBatchAck&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "TranscriptBatchAck", json::Member("next_line_number", &TranscriptBatchAck::next_line_number));
};

// A tool error of a session. Shared with the command-line tool; the daemon
// neither builds nor reads one. The strings are optional so that a record
// read without them writes them back as null.
struct ErrorEntry {
  std::optional<std::string> session_id;
  std::optional<std::string> session_slug;
  std::optional<std::string> agent_id;
  int32_t event_number = 0;
  std::optional<std::string> tool_name;
  std::optional<std::string> error;
  json::DateTimeOffset timestamp;
  std::optional<json::JsonElement> tool_input;

  bool operator==(const ErrorEntry&) const = default;
  static constexpr auto kJson = json::Record(
      "ErrorEntry", json::Member("session_id", &ErrorEntry::session_id),
      json::Member("session_slug", &ErrorEntry::session_slug), json::Member("agent_id", &ErrorEntry::agent_id),
      json::Member("event_number", &ErrorEntry::event_number), json::Member("tool_name", &ErrorEntry::tool_name),
      json::Member("error", &ErrorEntry::error), json::Member("timestamp", &ErrorEntry::timestamp),
      json::Member("tool_input", &ErrorEntry::tool_input));
};

// A generated session title with what producing it cost (posted by the
// command-line tool).
struct SessionTitlePayload {
  std::string session_id;
  std::string title;
  std::optional<std::string> model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  std::optional<std::string> source;

  bool operator==(const SessionTitlePayload&) const = default;
  static constexpr auto kJson = json::Record(
      "SessionTitlePayload", json::Member("session_id", &SessionTitlePayload::session_id).Required(),
      json::Member("title", &SessionTitlePayload::title).Required(),
      json::Member("model", &SessionTitlePayload::model),
      json::Member("input_tokens", &SessionTitlePayload::input_tokens),
      json::Member("output_tokens", &SessionTitlePayload::output_tokens),
      json::Member("cache_read_tokens", &SessionTitlePayload::cache_read_tokens),
      json::Member("cache_write_tokens", &SessionTitlePayload::cache_write_tokens),
      json::Member("source", &SessionTitlePayload::source));
};

// A generated what's-done summary with what producing it cost.
struct WhatsDonePayload {
  std::string session_id;
  std::string content;
  std::optional<std::string> model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;

  bool operator==(const WhatsDonePayload&) const = default;
  static constexpr auto kJson = json::Record(
      "WhatsDonePayload", json::Member("session_id", &WhatsDonePayload::session_id).Required(),
      json::Member("content", &WhatsDonePayload::content).Required(),
      json::Member("model", &WhatsDonePayload::model), json::Member("input_tokens", &WhatsDonePayload::input_tokens),
      json::Member("output_tokens", &WhatsDonePayload::output_tokens),
      json::Member("cache_read_tokens", &WhatsDonePayload::cache_read_tokens),
      json::Member("cache_write_tokens", &WhatsDonePayload::cache_write_tokens));
};

// How one person-authored line reached the agent. Never sent itself: the
// canonical batch turns it into the stamp of the line's events.
struct LineStamp {
  int32_t line_number = 0;
  std::optional<json::Guid> dispatch_id;
  std::optional<std::string> agent_id;
  bool is_local = false;

  bool operator==(const LineStamp&) const = default;
};

// Bounds of one batch on the wire.
inline constexpr size_t kMaxBatchLines = 100;
inline constexpr size_t kMaxBatchBytes = 4'194'304;
// Stands, at its line number, for a line over kMaxBatchBytes, so that one
// huge line never stalls the transcript.
inline constexpr std::string_view kOversizeLineMarker =
    R"({"type":"redacted_oversize_line","reason":"line exceeded the transport budget"})";

// Whether `current` facts go on the next batch: present, and nothing was
// sent yet or they differ from `last_sent` in owner, name, branch or pull
// request. A change of user, e-mail, remote URL or host alone does not count.
bool ShouldAttachRepository(const std::optional<RepositoryPayload>& current,
                            const std::optional<RepositoryPayload>& last_sent);

// Whether the post-commit hook covers the transcript's repository, as last
// checked.
enum class CommitCoverage {
  kNotCovered,
  kConfirmed,
  // Covered once, but the last recheck failed.
  kLapsed,
};

// The `observed_commits` of a batch. Null says nothing is known; an empty
// list says the repository is covered and nothing new was committed. A
// subagent's transcript never carries the session's commits.
std::optional<std::vector<ObservedCommit>> ObservedCommitsFor(CommitCoverage coverage, bool subagent,
                                                              const std::vector<ObservedCommit>& pending);

// Whether a drain's batch is worth sending: it has lines, repository facts
// or commits to report.
bool HasSomethingToSend(const TranscriptBatch& batch);

// The chunks of one batch, made one at a time as they are asked for.
class TranscriptChunks {
 public:
  // The batch outlives the sequence.
  explicit TranscriptChunks(const TranscriptBatch& batch) : batch_(batch) {}

  // The next chunk (at most kMaxBatchLines lines and kMaxBatchBytes bytes of
  // UTF-8 line text; the first keeps the repository, every one but the last
  // has more_follows, a batch without lines gives one chunk without lines);
  // none after the last. Fails ("argument") before the first chunk when the
  // line numbers are missing or do not match the lines, and
  // ("invalid_operation") on reaching a line over kMaxBatchBytes.
  Result<std::optional<TranscriptBatch>> Next();

 private:
  TranscriptBatch Chunk(size_t start, size_t end) const;

  const TranscriptBatch& batch_;
  size_t next_ = 0;
  bool checked_ = false;
  bool done_ = false;
};

struct TranscriptSplit {
  std::vector<TranscriptBatch> parts;
  // Line numbers whose line was over kMaxBatchBytes and went as
  // kOversizeLineMarker; the caller logs them once.
  std::vector<int32_t> oversize_lines;
};

// Cuts a drain into parts of at most kMaxBatchLines lines and kMaxBatchBytes
// bytes of UTF-8 line text, in order. The first part keeps the repository;
// every part but the last has more_follows. A drain without lines gives one
// part without lines. Fails ("argument") when the line numbers are missing
// or do not match the lines.
Result<TranscriptSplit> SplitTranscriptBatch(const TranscriptBatch& batch);

// Whether the part goes by the acknowledged hub method.
bool SendsAcknowledged(const TranscriptBatch& part);

// The line the recorder continues from after sending `part`: the server's
// answer when there is one, else one past the part's last line number (0
// without line numbers).
int32_t NextLineAfterSend(const TranscriptBatch& part, const std::optional<TranscriptBatchAck>& ack);

// Whether the rest of the drain is dropped after `part` was acknowledged:
// the server asks for a line at or before the part's last one.
bool DrainStopsAfter(const TranscriptBatch& part, const TranscriptBatchAck& ack);

// What the recorder has delivered of a transcript's side facts.
struct TranscriptSideFacts {
  std::optional<RepositoryPayload> last_sent_repository;
  // Read from the commit journal and not yet delivered, in journal order.
  std::vector<ObservedCommit> pending_commits;

  // Call only after `part` was sent without error: a send that failed or
  // timed out delivered nothing, so its facts and commits stay pending.
  // Commits leave the pending list by value.
  void MarkSent(const TranscriptBatch& part);

  bool operator==(const TranscriptSideFacts&) const = default;
};

// One failed line of a JSON-lines file.
struct JsonLineFailure {
  size_t line_index = 0;  // zero-based, counting empty lines
  Error error;
};

template <class T>
struct JsonLines {
  std::vector<T> records;
  std::vector<JsonLineFailure> failures;
  // Bytes up to and including the last line feed; an unfinished last line
  // is left for the next read.
  size_t consumed = 0;
};

// Reads the complete lines of a commit journal or a transcript spool: empty
// lines are skipped, a line that does not read is reported and the next is
// read.
JsonLines<ObservedCommit> ReadObservedCommitLines(std::string_view text);
JsonLines<TranscriptBatch> ReadTranscriptBatchLines(std::string_view text);

}  // namespace drav
