/*
 * Turns the kernel's inotify records for one directory into change values and hands them to a
 * callback. Open creates the descriptor and the watch, and the stream inside Impl then owns that
 * descriptor. RunAsync loops over one cancellable read at a time, decodes the whole buffer, and
 * reports its changes in order. Cancelling ends the loop quietly, while the loss of the directory
 * ends it with an error once the changes already decoded are delivered.
 */
#include "core/fs/directory_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/spawn.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// IN_CLOSE_WRITE reports a file when its writer closes it, not at each write. IN_ONLYDIR makes
// adding the watch fail on anything but a directory. Overflow and IN_IGNORED records arrive
// without being asked for.
constexpr uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

struct DirectoryWatch::Impl {
  explicit Impl(asio::any_io_executor executor, int fd) : stream(std::move(executor), fd) {}
  asio::posix::stream_descriptor stream;
};

DirectoryWatch::DirectoryWatch(std::string directory, std::unique_ptr<Impl> impl)
    : directory_(std::move(directory)), impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
DirectoryWatch::~DirectoryWatch() = default;

Result<std::unique_ptr<DirectoryWatch>> DirectoryWatch::Open(asio::any_io_executor executor, std::string directory) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "inotify_init1", directory);
  if (::inotify_add_watch(fd, directory.c_str(), kWatchMask) < 0) {
    // Saved before the close, which may change errno.
    const int err = errno;
    ::close(fd);
    return Error::FromErrno(err, "inotify_add_watch", directory);
  }
  auto impl = std::make_unique<Impl>(std::move(executor), fd);
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<DirectoryWatch>(new DirectoryWatch(std::move(directory), std::move(impl)));
}

namespace {

using EventBuffer = std::array<char, 64 * 1024>;

// One read of the watch into `buffer`. A stop that came before the read
// began ends it here; one that comes during the read aborts it.
asio::awaitable<void> ReadEventsAsync(asio::posix::stream_descriptor& stream, EventBuffer& buffer,
                                      boost::system::error_code& ec, size_t& read) {
  // Without this, the next co_await in a coroutine already cancelled would throw instead of
  // reaching the check below.
  co_await asio::this_coro::throw_if_cancelled(false);
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    // The same code an aborted read gives, so the caller has one case to test.
    ec = asio::error::operation_aborted;
    co_return;
  }
  read = co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
}

// The changes the first `read` bytes of `buffer` tell, moves within them
// paired by their cookie. A lost queue is told to `on_lost`; the directory's
// own end sets `ended` and `stop`.
std::vector<DirectoryChange> ChangesOf(const EventBuffer& buffer, size_t read, const std::string& directory,
                                       const std::function<void(const Error&)>& on_lost, Result<void>& ended,
                                       bool& stop) {
  // Maps a cookie to an index, not a pointer, because the vector may move its elements as it
  // grows.
  std::map<uint32_t, size_t> moved_from;
  std::vector<DirectoryChange> changes;
  for (size_t offset = 0; offset + sizeof(inotify_event) <= read;) {
    inotify_event event;
    // Copied out so that the record can be read whatever its alignment in the buffer.
    std::memcpy(&event, buffer.data() + offset, sizeof(event));
    const size_t size = sizeof(inotify_event) + event.len;
    if (offset + size > read) break;
    std::string name;
    // The length counts the NUL padding after the name; assigning from a C string stops at the
    // first NUL.
    if (event.len > 0) name.assign(buffer.data() + offset + sizeof(inotify_event));
    // Advances before any of the branches, so a continue cannot read the same record again.
    offset += size;
    if (event.mask & IN_Q_OVERFLOW) {
      if (on_lost) on_lost(Error::Make(ErrorReason::kTooLarge, "the watch of " + directory + " lost changes"));
      continue;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
      ended = Error::Make(ErrorReason::kNotFound, "the watched directory " + directory + " is gone");
      stop = true;
      // Decoding goes on, so other changes in the same buffer are still returned.
      continue;
    }
    if (event.mask & IN_MOVED_FROM) {
      // Records a half rename that a later IN_MOVED_TO may complete. Renaming "a" to "b" with
      // cookie 7 first stores an entry with old name "a" and an empty new name, then fills in "b"
      // through moved_from[7]. Without a partner in this read, the entry stands as a move out.
      moved_from[event.cookie] = changes.size();
      changes.push_back({DirectoryChange::Kind::kRenamed, "", std::move(name)});
    } else if (event.mask & IN_MOVED_TO) {
      if (auto from = moved_from.find(event.cookie); from != moved_from.end()) {
        changes[from->second].name = std::move(name);
        moved_from.erase(from);
      } else {
        // No matching departure in this read, so the old name stays empty as for a move in from
        // elsewhere.
        changes.push_back({DirectoryChange::Kind::kRenamed, std::move(name), ""});
      }
    } else if (event.mask & IN_CREATE) {
      changes.push_back({DirectoryChange::Kind::kCreated, std::move(name), ""});
    } else if (event.mask & IN_CLOSE_WRITE) {
      changes.push_back({DirectoryChange::Kind::kWritten, std::move(name), ""});
    } else if (event.mask & IN_DELETE) {
      changes.push_back({DirectoryChange::Kind::kDeleted, std::move(name), ""});
    }
  }
  return changes;
}

}  // namespace

asio::awaitable<Result<void>> DirectoryWatch::RunAsync(std::function<void(const DirectoryChange&)> on_change,
                                                       std::function<void(const Error&)> on_lost,
                                                       CancelToken cancel) {
  alignas(inotify_event) EventBuffer buffer;
  Result<void> ended;
  bool stop = false;
  while (!stop && !cancel.IsCancelled()) {
    boost::system::error_code ec;
    size_t read = 0;
    // The read writes into these locals by reference; awaiting it here keeps them alive until it
    // finishes.
    co_await RunCancellable(ReadEventsAsync(impl_->stream, buffer, ec, read), cancel);
    // Tested before the error code, so a stop is not reported as a failed read. Changes from a
    // read that ended together with the stop are dropped.
    if (cancel.IsCancelled()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      co_return Error::Make(ErrorReason::kIo, "reading the watch of " + directory_ + " failed: " + ec.message());
    }
    // ChangesOf runs to its end first, so on_lost is called before on_change for the changes of
    // the same read, even those that preceded the overflow.
    for (const DirectoryChange& change : ChangesOf(buffer, read, directory_, on_lost, ended, stop)) on_change(change);
  }
  // Still the initial success unless the directory itself went away.
  co_return ended;
}

}  // namespace drav
