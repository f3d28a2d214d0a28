#pragma once

// Who is on the other end of a local connection, as the kernel tells.

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string_view>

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

// One end of an IPv4 TCP connection: the address as the socket API holds it
// (network byte order) and the port in host order.
struct TcpEnd {
  uint32_t address = 0;
  uint16_t port = 0;
};

// The uid owning the socket at `peer` that is connected to `local`, read
// from the kernel's table of IPv4 TCP sockets ("/proc/net/tcp" in the form
// of `table`); none when no such socket is listed (the peer is in another
// network namespace, or already gone). TCP has no SO_PEERCRED, but both ends
// of a loopback connection are sockets of this host.
std::optional<uid_t> TcpPeerUidIn(std::string_view table, TcpEnd peer, TcpEnd local);
std::optional<uid_t> TcpPeerUid(TcpEnd peer, TcpEnd local);

}  // namespace drav
