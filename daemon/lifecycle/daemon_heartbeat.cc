#include "daemon/lifecycle/daemon_heartbeat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/fs/owner_only.h"
#include "core/fs/unique_fd.h"

namespace drav {
namespace {

constexpr LogMessage kLogHeartbeatDisabled{1113001, LogLevel::kInformation, "LogHeartbeatDisabled",
                                           "No daemon store configured; heartbeat disabled"};
constexpr LogMessage kLogHeartbeatFailed{1113002, LogLevel::kWarning, "LogHeartbeatFailed",
                                         "Could not write the heartbeat file {Path}: {Failure}"};

Result<void> Touch(const std::string& directory, const std::string& path, std::chrono::system_clock::time_point now) {
  if (auto made = OwnerOnlyDirectory::Ensure(directory); !made) return made.error();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Error::FromErrno(errno, "Could not open the heartbeat file", path);
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const timespec times[2] = {{seconds.count(), nanos.count()}, {seconds.count(), nanos.count()}};
  if (::futimens(fd.get(), times) != 0) return Error::FromErrno(errno, "Could not set the heartbeat time", path);
  return {};
}

}  // namespace

DaemonHeartbeat::DaemonHeartbeat(std::optional<DaemonStore> store, std::string name, Logger logger,
                                 const Clock& clock)
    : store_(std::move(store)), name_(std::move(name)), logger_(std::move(logger)), clock_(clock) {}

boost::asio::awaitable<void> DaemonHeartbeat::RunAsync(CancelToken stopping) {
  if (!store_) {
    logger_.Log(kLogHeartbeatDisabled);
    co_return;
  }
  // Ticks keep their schedule however long a beat takes.
  Clock::SteadyTime next = clock_.SteadyNow() + kPeriod;
  for (;;) {
    if (!co_await clock_.WaitUntil(next, stopping)) co_return;
    Beat();
    next += kPeriod;
    // A clock that jumped far ahead (a suspended machine) gives one beat,
    // not a burst of them.
    if (const auto now = clock_.SteadyNow(); next <= now) next = now + kPeriod;
  }
}

void DaemonHeartbeat::Beat() {
  if (!store_) return;
  const std::string path = store_->File(name_, kExtension);
  if (auto touched = Touch(store_->Root(), path, clock_.UtcNow()); !touched) {
    logger_.Log(kLogHeartbeatFailed, path, touched.error().message);
  }
}

std::optional<std::chrono::system_clock::time_point> DaemonHeartbeat::LastBeat(const DaemonStore& store,
                                                                              std::string_view name) {
  struct stat st {};
  if (::stat(store.File(name, kExtension).c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace drav
