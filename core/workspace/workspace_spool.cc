#include "core/workspace/workspace_spool.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/base/round_trip_time.h"
#include "core/fs/atomic_write.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"
#include "core/http/retry.h"
#include "core/recording/hook_spool.h"
#include "core/recording/spool_drain_lease.h"
#include "core/recording/spool_partition.h"
#include "core/recording/unanswered_posts.h"
#include "core/workspace/workspace_budget.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::nanoseconds kWorkspaceTick{100};

int64_t WorkspaceUnixNanos(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

struct SpooledFileFacts {
  int64_t written_at = 0;  // nanoseconds since the epoch
  int64_t length = 0;
};

// A regular file's last-write time and length (links not followed).
std::optional<SpooledFileFacts> SpooledFactsOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return SpooledFileFacts{int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec, info.st_size};
}

std::optional<std::string> SpooledSessionOf(std::string_view text) {
  Result<WorkspaceChangesRequest> request = json::Read<WorkspaceChangesRequest>(text, json::ContextOptions());
  if (!request) return std::nullopt;
  return request->session_id;
}

struct WorkspaceAnswer {
  bool answered = false;
  int status = 0;
};

// One attempt of `send`; with a session, a marker of the post in flight stays
// behind when the request may have reached the server unanswered.
asio::awaitable<WorkspaceAnswer> PostTrackedAsync(const std::string& root, const std::optional<std::string>& session,
                                                  asio::awaitable<Result<HttpResponse>> send) {
  const std::optional<std::string> marker =
      session ? UnansweredPosts::Begin(root, *session) : std::optional<std::string>();
  Result<HttpResponse> response = co_await std::move(send);
  if (response) {
    UnansweredPosts::End(marker);
    co_return WorkspaceAnswer{true, response->status};
  }
  if (!UnansweredPosts::Sent(response.error())) UnansweredPosts::End(marker);
  co_return WorkspaceAnswer{};
}

std::chrono::milliseconds WorkspaceAttemptLimit(std::chrono::nanoseconds left) {
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
}

}  // namespace

WorkspaceSpool::WorkspaceSpool(const ConfigRoot& root, std::optional<std::string_view> server_url, const Clock& clock,
                               AtomicWriteCalls& writes)
    : root_(SpoolPartition::Server(root.Path(kFolder), server_url).directory), clock_(clock), writes_(writes) {}

std::optional<std::string> WorkspaceSpool::SessionDir(std::string_view session_id) const {
  std::optional<std::string> key = HookSpool::KeyFor(session_id);
  if (!key) return std::nullopt;
  return root_ + "/" + *key;
}

std::string WorkspaceSpool::FileName(const json::Guid& span_id) {
  std::string hex = span_id.ToString();
  std::erase(hex, '-');
  return hex + ".json";
}

bool WorkspaceSpool::Write(const WorkspaceChangesRequest& request) const {
  if (!request.session_id) return false;
  std::optional<std::string> dir = SessionDir(*request.session_id);
  if (!dir) return false;
  Result<std::string> text = json::Write(request, json::ContextOptions());
  if (!text) return false;
  MakeRoom(*dir, static_cast<int64_t>(text->size()));
  if (!OwnerOnlyDirectory::Ensure(root_)) return false;
  return WorkspaceFiles::WriteAtomic(writes_, *dir + "/" + FileName(request.span_id), *text);
}

Result<std::vector<WorkspaceSpool::Spooled>> WorkspaceSpool::Pending(const std::string& directory) {
  std::vector<Spooled> files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    std::string path = it->path().string();
    const std::optional<SpooledFileFacts> facts = SpooledFactsOf(path);
    if (!facts) continue;
    files.push_back(Spooled{std::move(path), facts->written_at, facts->length});
  }
  if (error && error != std::errc::no_such_file_or_directory) return Error::FromErrno(error.value(), "list", directory);
  std::sort(files.begin(), files.end(), [](const Spooled& a, const Spooled& b) {
    return a.written_at != b.written_at ? a.written_at < b.written_at : a.path < b.path;
  });
  return files;
}

void WorkspaceSpool::MakeRoom(const std::string& session_dir, int64_t incoming) const {
  Result<std::vector<Spooled>> files = Pending(session_dir);
  if (!files) return;
  int64_t total = 0;
  for (const Spooled& file : *files) total += file.length;
  for (const Spooled& file : *files) {
    if (kSessionCapBytes >= total + incoming) return;
    std::error_code error;
    if (!std::filesystem::remove(file.path, error) && error) return;
    total -= file.length;
  }
}

Result<std::vector<WorkspaceSpool::Spooled>> WorkspaceSpool::ListAll() const {
  std::vector<Spooled> all;
  std::error_code error;
  for (std::filesystem::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_directory(error) || it->is_symlink(error)) continue;
    Result<std::vector<Spooled>> files = Pending(it->path().string());
    if (!files) return files.error();
    all.insert(all.end(), files->begin(), files->end());
  }
  if (error && error != std::errc::no_such_file_or_directory) return Error::FromErrno(error.value(), "list", root_);
  std::sort(all.begin(), all.end(), [](const Spooled& a, const Spooled& b) {
    return a.written_at != b.written_at ? a.written_at < b.written_at : a.path < b.path;
  });
  return all;
}

bool WorkspaceSpool::HasPending() const {
  Result<std::vector<Spooled>> files = ListAll();
  return files && !files->empty();
}

bool WorkspaceSpool::IsPaused() const {
  Result<std::string> text =
      SharedFileText::ReadAllTextShared(root_ + "/" + std::string(kRouteMissingName), size_t{4096}, false);
  if (!text) return false;
  std::optional<json::DateTimeOffset> until = json::DateTimeOffset::Parse(*text);
  return until && until->utc_ticks > json::DateTimeOffset::FromSystemTime(clock_.UtcNow()).utc_ticks;
}

void WorkspaceSpool::MarkRouteMissing() const {
  WorkspaceFiles::WriteAtomic(writes_, root_ + "/" + std::string(kRouteMissingName),
                              FormatRoundTripUtc(clock_.UtcNow() + kRouteMissingPause));
}

asio::awaitable<WorkspaceDrainRun> WorkspaceSpool::DrainIfDueAsync(const HttpClient& client, std::string server_url,
                                                                   std::chrono::nanoseconds budget, CancelToken cancel,
                                                                   WorkspaceSessionSkip skip) const {
  const std::string last_drain = root_ + "/" + std::string(kLastDrainName);
  if (const std::optional<SpooledFileFacts> ended = SpooledFactsOf(last_drain)) {
    if (WorkspaceUnixNanos(clock_.UtcNow()) - ended->written_at < std::chrono::nanoseconds(kDrainSpacing).count()) {
      co_return WorkspaceDrainRun{false, WorkspaceDrainStop::kDrained};
    }
  }
  const WorkspaceDrainStop stop =
      co_await DrainAsync(client, std::move(server_url), budget, std::move(cancel), std::move(skip));
  if (stop != WorkspaceDrainStop::kBusy) WorkspaceFiles::WriteAtomic(writes_, last_drain, "", clock_.UtcNow());
  co_return WorkspaceDrainRun{true, stop};
}

asio::awaitable<WorkspaceDrainStop> WorkspaceSpool::DrainAsync(const HttpClient& client, std::string server_url,
                                                               std::chrono::nanoseconds budget, CancelToken cancel,
                                                               WorkspaceSessionSkip skip) const {
  if (IsPaused()) co_return WorkspaceDrainStop::kPaused;
  std::optional<SpoolDrainLease> lease = SpoolDrainLease::TryTake(root_);
  if (!lease) co_return WorkspaceDrainStop::kBusy;
  const WorkspaceBudget time(clock_, budget);
  Result<std::vector<Spooled>> files = ListAll();
  if (!files) co_return WorkspaceDrainStop::kRetryable;
  while (!server_url.empty() && server_url.back() == '/') server_url.pop_back();
  const std::string url = server_url + std::string(kRoute);
  bool probed = false;
  for (const Spooled& file : *files) {
    if (time.Left() < kWorkspaceTick || cancel.IsCancelled()) co_return WorkspaceDrainStop::kBudget;
    // A larger file than any session may hold is not read into memory; it
    // stays, as an unreadable one does.
    Result<std::string> text =
        SharedFileText::ReadAllBytesShared(file.path, static_cast<size_t>(kSessionCapBytes), false);
    if (!text) continue;
    const std::optional<std::string> session = SpooledSessionOf(*text);
    if (session && skip(*session)) {
      WorkspaceFiles::TryDelete(file.path);
      continue;
    }
    asio::awaitable<Result<HttpResponse>> upload =
        PostOnceAsync(client, url, *text, clock_, WorkspaceAttemptLimit(time.Left()), cancel, kJsonContentType);
    const WorkspaceAnswer posted = co_await PostTrackedAsync(root_, session, std::move(upload));
    if (!posted.answered) co_return WorkspaceDrainStop::kRetryable;
    if (IsSuccessStatus(posted.status)) {
      WorkspaceFiles::TryDelete(file.path);
      continue;
    }
    if (HookSpool::IsRetryable(posted.status)) co_return WorkspaceDrainStop::kRetryable;
    if (posted.status == 404 && !probed) {
      asio::awaitable<Result<HttpResponse>> get =
          GetOnceAsync(client, url, clock_, WorkspaceAttemptLimit(time.Left()), cancel);
      const WorkspaceAnswer probe = co_await PostTrackedAsync(root_, std::nullopt, std::move(get));
      if (probe.answered && probe.status == 404) {
        MarkRouteMissing();
        co_return WorkspaceDrainStop::kRouteMissing;
      }
      if (!probe.answered || probe.status != 204) co_return WorkspaceDrainStop::kProbeUnsettled;
      probed = true;
    }
    WorkspaceFiles::TryDelete(file.path);
  }
  co_return WorkspaceDrainStop::kDrained;
}

bool WorkspaceFiles::WriteAtomic(AtomicWriteCalls& writes, const std::string& path, std::string_view text,
                                 std::optional<std::chrono::system_clock::time_point> times) {
  const std::filesystem::path target(path);
  if (!OwnerOnlyDirectory::CreateMissing(target.parent_path().string())) return false;
  AtomicWriteOptions options;
  options.temporary_name = WideTemporaryName;
  options.times = times;
  return WriteFileAtomicWith(writes, path, text, options).has_value();
}

void WorkspaceFiles::TryDelete(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace drav
