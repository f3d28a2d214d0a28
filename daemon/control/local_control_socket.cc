#include "daemon/control/local_control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drav {

Result<int> LocalControlSocket::Bind() {
  std::lock_guard lock(mutex_);
  if (fd_.valid()) return fd_.get();

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof(address.sun_path)) {
    return Error::FromErrno(ENAMETOOLONG, "Could not bind the " + noun_, path_);
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);

  // The single-instance lock is held, so a file here is a dead daemon's.
  (void)::unlink(path_.c_str());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno(errno, "Could not create the " + noun_, path_);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return Error::FromErrno(errno, "Could not bind the " + noun_, path_);
  }
  struct stat st {};
  if (::chmod(path_.c_str(), 0600) != 0 || ::stat(path_.c_str(), &st) != 0) {
    return Error::FromErrno(errno, "Could not set the mode of the " + noun_, path_);
  }
  if (::listen(fd.get(), kBacklog) != 0) {
    return Error::FromErrno(errno, "Could not listen on the " + noun_, path_);
  }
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
