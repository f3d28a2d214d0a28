#include "core/recording/transcript_spool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/fs/watcher_heartbeat.h"
#include "core/json/codec.h"
#include "core/json/values.h"
#include "core/logging/stderr_lines.h"
#include "core/process/process_start_token.h"
#include "core/recording/session_ids.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLiveSuffix = ".transcript.jsonl";
constexpr std::string_view kDrainingSuffix = ".transcript.draining";
constexpr std::string_view kMarkerSuffix = ".needs-import";

std::atomic<int64_t> draining_counter{0};

bool SpoolStopped(const TranscriptSpool::StopTest& stop, const CancelToken& cancel) {
  return cancel.IsCancelled() || (stop && stop());
}

bool SpoolPathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

constexpr LogMessage kLogSpoolFailure{201160, LogLevel::kWarning, "LogSpoolFailure", "{Failure}"};

}  // namespace

TranscriptSpool::TranscriptSpool(SpoolPartition partition, const Clock& clock, ISpoolFailureSink& failures,
                                 AtomicWriteCalls& writes, size_t cap_bytes)
    : partition_(std::move(partition)), clock_(clock), failures_(failures), writes_(writes), cap_bytes_(cap_bytes) {}

void LoggedSpoolFailures::WriteFailure(std::string_view line) { logger_.Log(kLogSpoolFailure, line); }

ISpoolFailureSink& TranscriptSpool::StandardErrorSink() {
  class StandardErrorLines final : public ISpoolFailureSink {
   public:
    void WriteFailure(std::string_view line) override { WriteStderrLine(line); }
  };
  static StandardErrorLines sink;
  return sink;
}

std::string TranscriptSpool::BuildTranscriptSpoolBatch(std::string session_id, std::optional<std::string> agent_id,
                                                       std::optional<std::string> vendor,
                                                       std::vector<std::string> lines,
                                                       std::vector<int32_t> line_numbers,
                                                       std::optional<std::vector<ObservedCommit>> observed_commits,
                                                       bool more_follows, std::optional<std::string> transcript_path) {
  TranscriptBatch batch;
  batch.session_id = std::move(session_id);
  batch.agent_id = std::move(agent_id);
  batch.vendor = std::move(vendor);
  batch.lines = std::move(lines);
  batch.line_numbers = std::move(line_numbers);
  batch.observed_commits = std::move(observed_commits);
  batch.more_follows = more_follows;
  batch.transcript_path = std::move(transcript_path);
  Result<std::string> text = json::Write(batch);
  return text ? std::move(*text) : std::string();
}

std::string TranscriptSpool::NewDrainingTempName(std::string_view key) {
  return std::string(key) + "." + std::to_string(::getpid()) + "-" + std::to_string(++draining_counter) +
         std::string(kDrainingSuffix);
}

std::optional<int64_t> TranscriptSpool::OwnerOf(std::string_view path) {
  const std::string name(FileNamePart(path));
  const size_t dot = name.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size() || name[dot + 1] != 'p') return std::nullopt;
  if (name.size() <= 12 || !std::string_view(name).ends_with(kMarkerSuffix)) return std::nullopt;
  const size_t start = dot + 2;
  const size_t end = name.size() - kMarkerSuffix.size();
  if (end < start) return std::nullopt;
  std::string_view digits = TrimAscii(std::string_view(name).substr(start, end - start));
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t owner = 0;
  const auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), owner);
  if (digits.empty() || error != std::errc() || at != digits.data() + digits.size()) return std::nullopt;
  return owner;
}

std::optional<std::string> TranscriptSpool::LivePathFor(std::string_view session_id) const {
  std::optional<std::string> key = SpoolKeys::KeyFor(session_id);
  if (!key) return std::nullopt;
  return JoinPath(partition_.directory, *key + std::string(kLiveSuffix));
}

std::optional<std::string> TranscriptSpool::MarkerPathFor(std::string_view session_id,
                                                          std::optional<int64_t> owner) const {
  std::optional<std::string> key = SpoolKeys::KeyFor(session_id);
  if (!key) return std::nullopt;
  const std::string tag = owner ? ".p" + std::to_string(*owner) : "";
  return JoinPath(partition_.directory, *key + tag + std::string(kMarkerSuffix));
}

TranscriptAppendResult TranscriptSpool::Append(std::string_view session_id, std::string_view line,
                                               std::optional<std::string_view> reserve_line) const {
  const std::optional<std::string> path = LivePathFor(session_id);
  if (!path) return TranscriptAppendResult::kIgnored;
  Result<void> made = partition_.EnsureDirectory();
  if (!made) {
    MarkNeedsImport(session_id, "append failed: " + made.error().message);
    return TranscriptAppendResult::kMarkedNeedsImport;
  }
  std::string text;
  text.reserve(line.size() + 1);
  for (char c : line) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  uint64_t needed = text.size();
  if (reserve_line) needed += reserve_line->size() + 1;
  Result<int64_t> length = SpoolFiles::Length(*path);
  if (!length) {
    MarkNeedsImport(session_id, "append failed: " + length.error().message);
    return TranscriptAppendResult::kMarkedNeedsImport;
  }
  if (cap_bytes_ < static_cast<uint64_t>(*length) + needed + 1) {
    MarkNeedsImport(session_id, "transcript tail exceeded " + std::to_string(cap_bytes_) + "-byte spool cap");
    return TranscriptAppendResult::kMarkedNeedsImport;
  }
  text.push_back('\n');
  if (Result<void> appended = SpoolFiles::Append(*path, text); !appended) {
    MarkNeedsImport(session_id, "append failed: " + appended.error().message);
    return TranscriptAppendResult::kMarkedNeedsImport;
  }
  return TranscriptAppendResult::kAppended;
}

bool TranscriptSpool::MarkNeedsImport(std::string_view session_id, std::string_view reason,
                                      std::optional<int64_t> owner) const {
  const std::optional<std::string> path = MarkerPathFor(session_id, owner);
  if (!path) return false;
  std::string text = WatcherHeartbeat::Format(json::DateTimeOffset::FromSystemTime(clock_.UtcNow()));
  text.push_back(' ');
  text += reason;
  text.push_back('\n');
  Result<void> written = partition_.EnsureDirectory();
  if (written) {
    AtomicWriteOptions options;
    options.mode = kOwnerOnlyFileMode;
    written = WriteFileAtomicWith(writes_, *path, text, options);
  }
  if (!written) {
    ReportFailure("[drav] transcript spool: failed to write needs-import marker for " + std::string(session_id) + ": " +
                  written.error().message);
    return false;
  }
  return true;
}

void TranscriptSpool::ReportFailure(std::string_view text) const { failures_.WriteFailure(text); }

void TranscriptSpool::ReportNeedsImport(std::string_view session_id,
                                        const std::function<void(std::string_view)>& report) const {
  const std::optional<std::string> key = SpoolKeys::KeyFor(session_id);
  if (!key) return;
  std::vector<std::string> reported;
  if (Result<std::vector<std::string>> tagged =
          SpoolFiles::List(partition_.directory, *key + ".p*" + std::string(kMarkerSuffix))) {
    for (const std::string& name : *tagged) {
      const std::optional<int64_t> owner = OwnerOf(name);
      const bool gone = !owner || *owner <= 0 || *owner > INT32_MAX ||
                        ProcessIncarnation{static_cast<int32_t>(*owner), ""}.HasExited();
      if (gone) reported.push_back(JoinPath(partition_.directory, name));
    }
  }
  const std::string plain = *MarkerPathFor(session_id, std::nullopt);
  if (SpoolPathExists(plain)) reported.push_back(plain);
  if (reported.empty()) return;
  report(session_id);
  for (const std::string& path : reported) (void)SpoolFiles::Delete(path);
}

void TranscriptSpool::AdoptLegacyFiles() const {
  partition_.AdoptLegacyFiles([](std::string_view name) -> std::optional<std::string> {
    if (name.size() <= 16 || !name.ends_with(kLiveSuffix)) return std::nullopt;
    return NewDrainingTempName(name.substr(0, name.size() - kLiveSuffix.size()));
  });
}

bool TranscriptSpool::HasBacklog(std::string_view session_id) const {
  const std::optional<std::string> key = SpoolKeys::KeyFor(session_id);
  if (!key) return false;
  return partition_.AnyFileMatches(*key + std::string(kLiveSuffix)) ||
         partition_.AnyFileMatches(*key + ".*" + std::string(kDrainingSuffix));
}

std::vector<std::string> TranscriptSpool::SessionIdsWithBacklog() const {
  std::vector<std::string> ids;
  Result<std::vector<std::string>> names = SpoolFiles::List(partition_.directory, "*");
  if (!names) return ids;
  for (const std::string& name : *names) {
    std::optional<std::string> id = SpoolKeys::SessionIdOf(name);
    if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(std::move(*id));
  }
  return ids;
}

asio::awaitable<bool> TranscriptSpool::DrainFileAsync(std::string path, Post post, StopTest stop,
                                                      CancelToken cancel) const {
  Result<std::vector<std::string>> lines = SpoolFiles::ReadLines(path);
  // A file that cannot be read holds lines: nothing after it may overtake them.
  if (!lines) co_return true;
  size_t at = 0;
  for (; at < lines->size(); ++at) {
    if (SpoolStopped(stop, cancel)) break;
    const std::string& line = (*lines)[at];
    if (TrimAscii(line).empty()) continue;
    DrainOutcome outcome = DrainOutcome::kTransientStop;
    try {
      outcome = co_await post(line);
    } catch (...) {
      outcome = DrainOutcome::kTransientStop;
    }
    if (outcome == DrainOutcome::kTransientStop) break;
  }
  if (at >= lines->size()) {
    (void)SpoolFiles::Delete(path);
    co_return false;
  }
  (void)SpoolFiles::Rewrite(writes_, path,
                            std::vector<std::string>(lines->begin() + static_cast<ptrdiff_t>(at), lines->end()));
  co_return true;
}

asio::awaitable<void> TranscriptSpool::DrainAsync(std::string session_id, Post post, StopTest stop,
                                                  CancelToken cancel) const {
  const std::optional<std::string> key = SpoolKeys::KeyFor(session_id);
  if (!key || !IsExistingDirectory(partition_.directory)) co_return;
  Result<std::vector<std::string>> names =
      SpoolFiles::List(partition_.directory, *key + ".*" + std::string(kDrainingSuffix));
  std::vector<std::pair<int64_t, std::string>> files;
  if (names) {
    for (const std::string& name : *names) {
      std::string path = JoinPath(partition_.directory, name);
      files.emplace_back(SpoolFiles::CreatedAt(path), std::move(path));
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [created, path] : files) {
    if (SpoolStopped(stop, cancel)) co_return;
    if (co_await DrainFileAsync(path, post, stop, cancel)) co_return;
  }
  const std::string live = *LivePathFor(session_id);
  if (!SpoolPathExists(live) || SpoolStopped(stop, cancel)) co_return;
  const std::string frozen = JoinPath(partition_.directory, NewDrainingTempName(*key));
  Result<bool> moved = SpoolFiles::MoveNoReplace(live, frozen);
  if (!moved || !*moved) co_return;
  co_await DrainFileAsync(frozen, post, stop, cancel);
}

void TranscriptSpool::Discard(std::string_view session_id) const {
  const std::optional<std::string> key = SpoolKeys::KeyFor(session_id);
  if (!key || !IsExistingDirectory(partition_.directory)) return;
  for (const std::string& suffix : {std::string(kLiveSuffix), ".*" + std::string(kDrainingSuffix),
                                    std::string(kMarkerSuffix), ".p*" + std::string(kMarkerSuffix)}) {
    Result<std::vector<std::string>> names = SpoolFiles::List(partition_.directory, *key + suffix);
    if (!names) {
      ReportFailure("[drav] transcript spool: failed to discard " + std::string(session_id) + ": " +
                    names.error().message);
      continue;
    }
    for (const std::string& name : *names) {
      if (Result<void> deleted = SpoolFiles::Delete(JoinPath(partition_.directory, name)); !deleted) {
        ReportFailure("[drav] transcript spool: failed to discard " + std::string(session_id) + ": " +
                      deleted.error().message);
        break;
      }
    }
  }
}

}  // namespace drav
