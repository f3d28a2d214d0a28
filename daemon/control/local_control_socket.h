#pragma once

// The daemon's control socket `<name>.sock` in the daemons directory: a
// Unix-domain stream socket, mode 0600, bound once per run.

#include <sys/types.h>

#include <mutex>
#include <string>

#include "core/base/error.h"
#include "core/fs/unique_fd.h"

namespace drav {

class LocalControlSocket {
 public:
  static constexpr int kBacklog = 16;

  explicit LocalControlSocket(std::string path) : path_(std::move(path)) {}
  ~LocalControlSocket() { Dispose(); }
  LocalControlSocket(const LocalControlSocket&) = delete;
  LocalControlSocket& operator=(const LocalControlSocket&) = delete;

  // The listening descriptor, bound on the first call (a stale file at the
  // path is replaced); later calls return the same descriptor. The socket
  // keeps ownership.
  Result<int> Bind();
  const std::string& Path() const { return path_; }

  // Closes the socket and deletes its file, but only while the file is still
  // the one this socket bound: a successor that took the lock meanwhile may
  // have bound its own. Without a bound socket it does nothing.
  void Dispose();

 private:
  const std::string path_;
  std::mutex mutex_;
  UniqueFd fd_;
  dev_t bound_device_ = 0;
  ino_t bound_inode_ = 0;
};

}  // namespace drav
