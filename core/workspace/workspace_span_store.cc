#include "core/workspace/workspace_span_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/fs/shared_read.h"
#include "core/recording/hook_spool.h"
#include "core/recording/spool_partition.h"
#include "core/workspace/workspace_span_lock.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// A span file is read whole; a larger one is not a span the writer made.
constexpr size_t kMaxSpanFileBytes = size_t{32} << 20;

bool IsAbsoluteDirectory(const std::optional<std::string>& path) {
  if (!path || path->empty() || path->front() != '/') return false;
  return IsExistingDirectory(*path);
}

}  // namespace

std::string WorkspaceSpanStore::SpansRoot(const ConfigRoot& root, std::optional<std::string_view> server_url) {
  return SpoolPartition::Server(root.Path(kFolder), server_url).directory;
}

WorkspaceSpanStore::WorkspaceSpanStore(std::string spans_root, const WorkspaceSpool& spool,
                                       const WorkspaceSnapshotter& snapshotter, const Clock& clock)
    : root_(std::move(spans_root)),
      spool_(spool),
      snapshotter_(snapshotter),
      clock_(clock),
      detector_(snapshotter.git(), snapshotter.bounds()) {}

std::optional<std::string> WorkspaceSpanStore::SessionDir(std::string_view session_id) const {
  std::optional<std::string> key = HookSpool::KeyFor(session_id);
  if (!key) return std::nullopt;
  return root_ + "/" + *key;
}

Result<std::vector<std::string>> WorkspaceSpanStore::Baselines(const std::string& directory) {
  Result<std::vector<std::string>> names = SpoolFiles::List(directory, "*.json");
  if (!names) return names.error();
  std::vector<std::string> paths;
  for (const std::string& name : *names) paths.push_back(directory + "/" + name);
  return paths;
}

std::optional<WorkspaceSpan> WorkspaceSpanStore::ReadSpan(const std::string& path) {
  Result<std::string> text = SharedFileText::ReadAllTextShared(path, kMaxSpanFileBytes, false);
  if (!text) return std::nullopt;
  Result<WorkspaceSpan> span = json::Read<WorkspaceSpan>(*text, json::ContextOptions());
  if (!span || !span->snapshot || !span->snapshot->entries) return std::nullopt;
  for (const auto& [entry_path, entry] : *span->snapshot->entries) {
    if (!entry.code || entry.code->size() < 2) return std::nullopt;
  }
  return std::move(*span);
}

int64_t WorkspaceSpanStore::Size(const WorkspaceChangesRequest& request) {
  Result<std::string> text = json::Write(request, json::ContextOptions());
  return text ? static_cast<int64_t>(text->size()) : 0;
}

WorkspaceChangesRequest WorkspaceSpanStore::Fit(const WorkspaceSpan& span, const WorkspaceDetection& detection) const {
  WorkspaceChangesRequest request{.session_id = span.session_id,
                                  .span_id = span.span_id,
                                  .repo_root = span.repo_root,
                                  .span_opened_at = span.opened_at,
                                  .observed_at = json::DateTimeOffset::FromSystemTime(clock_.UtcNow()),
                                  .changes = detection.changes,
                                  .truncated = detection.truncated};
  const int64_t limit = snapshotter_.bounds().event_bytes;
  for (;;) {
    const int64_t size = Size(request);
    const size_t n = request.changes->size();
    if (size <= limit || n == 0) return request;
    const double keep = static_cast<double>(n) * (static_cast<double>(limit) / static_cast<double>(size)) * 0.95;
    request.changes->resize(std::min(static_cast<size_t>(keep), n - 1));
    request.truncated = true;
  }
}

bool WorkspaceSpanStore::SpoolHolds(const std::string& session_id, const json::Guid& span_id) const {
  std::optional<std::string> dir = spool_.SessionDir(session_id);
  if (!dir) return false;
  struct stat info;
  const std::string path = *dir + "/" + WorkspaceSpool::FileName(span_id);
  return ::lstat(path.c_str(), &info) == 0;
}

bool WorkspaceSpanStore::Holds(std::string_view session_id, const WorkspaceRunCutoff& cutoff) const {
  std::optional<std::string> dir = SessionDir(session_id);
  if (!dir || !IsExistingDirectory(*dir)) return false;
  Result<std::vector<std::string>> files = Baselines(*dir);
  if (!files) return true;
  for (const std::string& path : *files) {
    std::optional<WorkspaceSpan> span = ReadSpan(path);
    if (!span || cutoff.Covers(*span)) return true;
  }
  return false;
}

asio::awaitable<WorkspaceSpanStore::Closing> WorkspaceSpanStore::PrepareAsync(const std::string& session_id,
                                                                              const std::string& path,
                                                                              const WorkspaceBudget& left) const {
  std::optional<WorkspaceSpan> span = ReadSpan(path);
  if (!span) co_return Closing{path, std::nullopt, std::nullopt, false};
  Closing closing{path, span->span_id, std::nullopt, false};
  if (SpoolHolds(session_id, span->span_id)) co_return closing;
  const auto now = json::DateTimeOffset::FromSystemTime(clock_.UtcNow());
  const int64_t age_ticks = now.utc_ticks - span->opened_at.utc_ticks;
  const int64_t max_ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxAge).count() / 100;
  if (age_ticks > max_ticks || !IsAbsoluteDirectory(span->repo_root)) co_return closing;

  const std::string root = *span->repo_root;
  std::optional<WorkspaceSnapshot> after =
      co_await snapshotter_.TakeAsync(root, std::min(snapshotter_.bounds().snapshot_budget, left.Left()));
  if (!after) {
    closing.keep = true;
    co_return closing;
  }
  const std::chrono::nanoseconds detection_budget = std::max<std::chrono::nanoseconds>(left.Left(), kDetectionFloor);
  WorkspaceDetection detection = co_await detector_.DetectAsync(root, *span->snapshot, *after, detection_budget);
  if (!detection.changes.empty()) closing.event = Fit(*span, detection);
  co_return closing;
}

asio::awaitable<bool> WorkspaceSpanStore::CloseAllCoreAsync(const std::string& session_id, const std::string& directory,
                                                            const WorkspaceBudget& left,
                                                            const std::optional<WorkspaceRunCutoff>& cutoff) const {
  std::vector<Closing> prepared;
  Result<std::vector<std::string>> files = Baselines(directory);
  if (!files) co_return true;
  for (const std::string& path : *files) {
    if (cutoff) {
      std::optional<WorkspaceSpan> span = ReadSpan(path);
      if (span && !cutoff->Covers(*span)) continue;
    }
    prepared.push_back(co_await PrepareAsync(session_id, path, left));
  }
  if (prepared.empty()) co_return true;

  std::optional<WorkspaceSpanLock> lock = co_await WorkspaceSpanLock::TryAcquireAsync(directory, kLockWait, clock_);
  if (!lock) co_return false;
  for (const Closing& closing : prepared) {
    if (closing.keep) continue;
    std::optional<WorkspaceSpan> now = ReadSpan(closing.path);
    // Replaced meanwhile: the new span is another pass's.
    if (now.has_value() != closing.span_id.has_value()) continue;
    if (now && now->span_id != *closing.span_id) continue;
    if (closing.event) {
      if (!SpoolHolds(session_id, closing.event->span_id) && !spool_.Write(*closing.event)) continue;
    }
    WorkspaceFiles::TryDelete(closing.path);
  }
  co_return true;
}

asio::awaitable<void> WorkspaceSpanStore::EndSessionAsync(std::string session_id, std::chrono::nanoseconds budget,
                                                          std::optional<WorkspaceRunCutoff> cutoff) const {
  std::optional<std::string> dir = SessionDir(session_id);
  if (!dir || !IsExistingDirectory(*dir)) co_return;
  const WorkspaceBudget left(clock_, budget);
  (void)co_await CloseAllCoreAsync(session_id, *dir, left, cutoff);
  std::optional<WorkspaceSpanLock> lock = co_await WorkspaceSpanLock::TryAcquireAsync(*dir, kLockWait, clock_);
  if (!lock) co_return;
  Result<std::vector<std::string>> left_over = Baselines(*dir);
  if (left_over && left_over->empty()) lock->RemoveSession();
}

}  // namespace drav
