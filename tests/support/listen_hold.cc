// Preloaded into a daemon under test (LD_PRELOAD) to hold it between
// binding a Unix socket and listening on it: the listen() of a socket bound
// in the folder $DRAV_TEST_LISTEN_HOLD_IN (whatever its name) first creates the file
// $DRAV_TEST_LISTEN_HOLD_MARK, then waits for a byte on the FIFO
// $DRAV_TEST_LISTEN_HOLD_RELEASE. Every other listen() goes straight through.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool HeldSocket(int fd) {
  const char* folder = std::getenv("DRAV_TEST_LISTEN_HOLD_IN");
  if (folder == nullptr || *folder == '\0') return false;
  sockaddr_un address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX) {
    return false;
  }
  const std::string_view path(address.sun_path, ::strnlen(address.sun_path, sizeof(address.sun_path)));
  const std::string_view prefix(folder);
  return path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/' &&
         path.find('/', prefix.size() + 1) == std::string_view::npos;
}

}  // namespace

extern "C" int listen(int fd, int backlog) {
  if (HeldSocket(fd)) {
    if (const char* mark = std::getenv("DRAV_TEST_LISTEN_HOLD_MARK")) {
      const int made = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (made >= 0) ::close(made);
    }
    // A FIFO of the test's: opening it waits for the test's end, and the
    // read for its byte.
    if (const char* release = std::getenv("DRAV_TEST_LISTEN_HOLD_RELEASE")) {
      const int fifo = ::open(release, O_RDONLY | O_CLOEXEC);
      if (fifo >= 0) {
        char byte = 0;
        (void)::read(fifo, &byte, 1);
        ::close(fifo);
      }
    }
  }
  using Listen = int (*)(int, int);
  static const auto real = reinterpret_cast<Listen>(::dlsym(RTLD_NEXT, "listen"));
  return real(fd, backlog);
}
