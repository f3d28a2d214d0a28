#pragma once

// Who is on the other end of a Unix-domain connection, as the kernel tells.

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>

namespace drav {

// The peer's uid, or none when the kernel cannot tell.
inline std::optional<uid_t> PeerUid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

// Only the daemon's own user may use its control socket.
inline bool IsOwnUser(const std::optional<uid_t>& uid) { return uid == ::geteuid(); }

}  // namespace drav
