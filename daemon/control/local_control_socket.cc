#include "daemon/control/local_control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace drav {

Result<int> LocalControlSocket::Bind() {
  std::lock_guard lock(mutex_);
  if (fd_.valid()) return fd_.get();

  // Bound and listening under a name of its own in the same folder first,
  // then renamed onto the path: a client that finds the path connects to a
  // socket that listens. Bound at the path itself, the file was there before
  // the listen, and a client that came between got its connection refused.
  // The rename also replaces a dead daemon's file (the single-instance lock
  // is held, so a file at the path is one). A path too long for a longer
  // name beside it is bound in place, as before.
  const size_t slash = path_.rfind('/');
  const std::string staged =
      (slash == std::string::npos ? std::string() : path_.substr(0, slash + 1)) + ".bind-" + std::to_string(::getpid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof(address.sun_path)) {
    return Error::FromErrno(ENAMETOOLONG, "Could not bind the " + noun_, path_);
  }
  const bool in_place = staged.size() >= sizeof(address.sun_path);
  const std::string& bound = in_place ? path_ : staged;
  std::memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
  (void)::unlink(bound.c_str());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno(errno, "Could not create the " + noun_, path_);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return Error::FromErrno(errno, "Could not bind the " + noun_, path_);
  }
  // Any failure below leaves no staged file behind.
  const auto fail = [&](int error, const std::string& what) {
    if (!in_place) (void)::unlink(staged.c_str());
    return Error::FromErrno(error, what + noun_, path_);
  };
  if (::chmod(bound.c_str(), 0600) != 0) return fail(errno, "Could not set the mode of the ");
  if (::listen(fd.get(), kBacklog) != 0) return fail(errno, "Could not listen on the ");
  if (!in_place && ::rename(staged.c_str(), path_.c_str()) != 0) return fail(errno, "Could not bind the ");
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return fail(errno, "Could not bind the ");
  bound_device_ = st.st_dev;
  bound_inode_ = st.st_ino;
  fd_ = std::move(fd);
  return fd_.get();
}

void LocalControlSocket::Dispose() {
  std::lock_guard lock(mutex_);
  if (!fd_.valid()) return;
  fd_.Reset();
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == bound_device_ && st.st_ino == bound_inode_) {
    (void)::unlink(path_.c_str());
  }
}

}  // namespace drav
