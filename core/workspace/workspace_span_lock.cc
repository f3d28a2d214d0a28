#include "core/workspace/workspace_span_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/fs/file_lock.h"
#include "core/fs/owner_only.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<std::optional<WorkspaceSpanLock>> WorkspaceSpanLock::TryAcquireAsync(std::string directory,
                                                                                     std::chrono::nanoseconds wait,
                                                                                     const Clock& clock) {
  const int64_t attempts = std::max<int64_t>(1, (wait + kRetry - std::chrono::nanoseconds(1)) / kRetry);
  const std::string path = (std::filesystem::path(directory) / kFileName).string();
  for (int64_t attempt = 1; attempt <= attempts; ++attempt) {
    const bool last = attempt == attempts;
    if (!OwnerOnlyDirectory::CreateMissing(directory)) co_return std::nullopt;
    Result<std::optional<UniqueFd>> taken = FileLock::TryAcquire(path);
    if (!taken) {
      const std::error_code& system = taken.error().system;
      if (last || system == std::errc::permission_denied || system == std::errc::operation_not_permitted) {
        co_return std::nullopt;
      }
    } else if (*taken) {
      struct stat info;
      if (::fstat((*taken)->get(), &info) == 0 && info.st_size == 0) {
        co_return WorkspaceSpanLock(std::move(directory), std::move(**taken));
      }
      // Retired by a removal that another process finished or gave up.
      ::unlink(path.c_str());
      taken->reset();
      if (last) co_return std::nullopt;
    } else if (last) {
      co_return std::nullopt;
    }
    if (!co_await clock.Wait(kRetry)) co_return std::nullopt;
  }
  co_return std::nullopt;
}

bool WorkspaceSpanLock::IsRetired(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

void WorkspaceSpanLock::RemoveSession() {
  if (!held_.valid()) return;
  const char retired = 0x01;
  if (::pwrite(held_.get(), &retired, 1, 0) == 1) ::fsync(held_.get());
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ignored)) {
    if (entry.path().filename() == kFileName) continue;
    if (entry.is_regular_file(ignored) || entry.is_symlink(ignored)) std::filesystem::remove(entry.path(), ignored);
  }
  std::filesystem::remove((std::filesystem::path(directory_) / kFileName), ignored);
  held_ = UniqueFd();
  std::filesystem::remove_all(directory_, ignored);
}

}  // namespace drav
