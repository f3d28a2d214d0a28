#include "core/repo/repo_path_store.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "core/async/clock.h"
#include "core/async/thread_pool.h"
#include "core/base/ascii_text.h"
#include "core/base/sha256_hex.h"
#include "core/config/config_file_lock.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/move_aside.h"
#include "core/fs/shared_read.h"
#include "core/git/git_repository.h"
#include "core/json/codec.h"

using RepoEntryList = std::optional<std::vector<std::optional<drav::RepoEntry>>>;
DRAV_JSON_INSTANTIATE(RepoEntryList)
DRAV_JSON_INSTANTIATE(std::vector<RepoEntry>)

namespace drav {
namespace {

namespace fs = std::filesystem;

Error IoError(std::string message) { return Error::Make(ErrorReason::kIo, std::move(message)); }

json::DateTimeOffset ToDateTime(std::chrono::system_clock::time_point time) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return json::DateTimeOffset::FromUnixNanos(nanos);
}

constexpr LogMessage kLogSetAside{1884958902, LogLevel::kWarning, "LogRepoStoreSetAside",
                                  "The repository list {Path} was damaged; set it aside as {Aside} and started afresh"};

bool IsRetryable(const std::error_code& code) {
  return code != std::errc::no_such_file_or_directory && code != std::errc::not_a_directory;
}

void SortLatestFirst(std::vector<RepoEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const RepoEntry& a, const RepoEntry& b) {
    return a.last_used.utc_ticks > b.last_used.utc_ticks;
  });
}

}  // namespace

RepoPathStore::RepoPathStore(ConfigRoot root, const Clock& clock, Logger logger)
    : root_(std::move(root)), clock_(clock), logger_(std::move(logger)), path_(root_.Path(kFileName)) {}

std::string RepoPathStore::KeyOf(std::string_view directory) {
  std::string main_root = GitRepository::ResolveMainRepoRoot(directory);
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(main_root), ec);
  std::string key = (ec ? fs::path(main_root) : absolute).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::vector<RepoEntry> RepoPathStore::Collapse(const std::vector<RepoEntry>& entries) {
  std::vector<RepoEntry> collapsed;
  for (const RepoEntry& entry : entries) {
    std::string key = KeyOf(entry.path);
    auto it = std::find_if(collapsed.begin(), collapsed.end(), [&](const RepoEntry& e) { return e.path == key; });
    if (it == collapsed.end()) {
      collapsed.push_back(RepoEntry{key, entry.last_used});
    } else if (entry.last_used.utc_ticks > it->last_used.utc_ticks) {
      it->last_used = entry.last_used;
    }
  }
  return collapsed;
}

RepoPathStore::ReadResult RepoPathStore::Read() const {
  for (int attempt = 1;; ++attempt) {
    auto text = SharedFileText::ReadAllTextShared(path_, std::nullopt, false);
    if (!text) {
      // A directory where the list belongs never reads: it is as damaged as
      // a torn file.
      std::error_code kind;
      if (fs::is_directory(path_, kind)) return ReadResult{ReadStatus::kCorrupt, std::nullopt};
      if (!IsRetryable(text.error().system)) return ReadResult{ReadStatus::kMissing, std::vector<RepoEntry>{}};
      if (attempt >= kAttempts) return ReadResult{ReadStatus::kUnreadable, std::nullopt};
      WaitOnThisThread(SystemClock(), kRetryPause);
      continue;
    }
    auto parsed = json::Read<RepoEntryList>(*text);
    if (!parsed || !parsed->has_value()) return ReadResult{ReadStatus::kCorrupt, std::nullopt};
    std::vector<RepoEntry> entries;
    for (const auto& element : **parsed) {
      if (!element || TrimAscii(element->path).empty()) return ReadResult{ReadStatus::kCorrupt, std::nullopt};
      entries.push_back(*element);
    }
    return ReadResult{ReadStatus::kOk, Collapse(entries)};
  }
}

boost::asio::awaitable<std::vector<RepoEntry>> RepoPathStore::LoadAsync() const {
  ReadResult result = co_await RunOnPool([this] { return Read(); });
  co_return result.entries.value_or(std::vector<RepoEntry>{});
}

boost::asio::awaitable<std::vector<std::string>> RepoPathStore::GetSortedPathsAsync() const {
  std::vector<RepoEntry> entries = co_await LoadAsync();
  SortLatestFirst(entries);
  std::vector<std::string> paths;
  for (RepoEntry& entry : entries) paths.push_back(std::move(entry.path));
  co_return paths;
}

boost::asio::awaitable<Result<bool>> RepoPathStore::AddAsync(
    std::string directory) const {
  co_return co_await RunOnPool([this, directory = std::move(directory)] { return Add(directory); });
}

Result<bool> RepoPathStore::Add(std::string_view directory) const {
  std::string key = KeyOf(directory);
  return WriteLocked([this, &key](std::vector<RepoEntry>& entries) {
    json::DateTimeOffset now = ToDateTime(clock_.UtcNow());
    auto it = std::find_if(entries.begin(), entries.end(), [&](const RepoEntry& e) { return e.path == key; });
    if (it == entries.end()) {
      entries.push_back(RepoEntry{key, now});
    } else {
      it->last_used = now;
    }
    return true;
  });
}

Result<bool> RepoPathStore::WriteLocked(const Mutation& mutation) const {
  auto lease = root_.AcquireLock(kFileName);
  if (!lease) return lease.error();
  auto entries = ReadForWrite();
  if (!entries) return entries.error();
  bool changed = mutation(*entries);
  if (changed) {
    auto saved = Save(std::move(*entries));
    if (!saved) return saved.error();
  }
  return changed;
}

Result<std::vector<RepoEntry>> RepoPathStore::ReadForWrite() const {
  ReadResult read = Read();
  switch (read.status) {
    case ReadStatus::kMissing:
    case ReadStatus::kOk:
      return std::move(*read.entries);
    case ReadStatus::kCorrupt: {
      auto moved = MoveAside(path_, clock_.UtcNow());
      if (!moved) return IoError(moved.error().message);
      logger_.Log(kLogSetAside, path_, *moved);
      return std::vector<RepoEntry>{};
    }
    case ReadStatus::kUnreadable:
      break;
  }
  return IoError("Could not read " + path_ + "; leaving it unchanged rather than overwriting the saved repositories.");
}

Result<void> RepoPathStore::Save(std::vector<RepoEntry> entries) const {
  fs::path target(path_);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return IoError("Could not create " + target.parent_path().string() + ": " + ec.message());
  SortLatestFirst(entries);
  auto text = json::Write(entries);
  if (!text) return Error::Make(ErrorReason::kInvalid, text.error().message);

  // Always owner-only, whatever bits an earlier file had: the list names the
  // user's working directories.
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  return WriteFileAtomic(path_, *text, options);
}

std::optional<RepoStoreFingerprint> RepoPathStore::Fingerprint() const {
  auto digest = Sha256HexOfFile(path_);
  if (!digest) return std::nullopt;
  return RepoStoreFingerprint{std::move(*digest)};
}

}  // namespace drav
