#pragma once

// A Unix-domain stream socket file of the daemon, mode 0600: the control
// socket `<name>.sock` in the daemons directory (bound once per run), and
// the steering socket (bound anew for each binding). `noun` names it in
// failure texts.

#include <sys/types.h>

#include <mutex>
#include <string>

#include "core/base/error.h"
#include "core/fs/unique_fd.h"

namespace drav {

class LocalControlSocket {
 public:
  static constexpr int kBacklog = 16;

  explicit LocalControlSocket(std::string path, std::string noun = "control socket")
      : path_(std::move(path)), noun_(std::move(noun)) {}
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
  const std::string noun_;
  std::mutex mutex_;
  UniqueFd fd_;
  dev_t bound_device_ = 0;
  ino_t bound_inode_ = 0;
};

}  // namespace drav
