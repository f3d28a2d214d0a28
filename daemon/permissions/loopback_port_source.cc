/*
 * Finds a free loopback TCP port by briefly listening on one, and separately keeps a locked,
 * process-wide set of claimed numbers, so a number from Reserve counts as claimed only once a
 * caller passes it to TryClaim.
 */
#include "daemon/permissions/loopback_port_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "core/fs/unique_fd.h"

namespace drav {

Result<uint16_t> EphemeralLoopbackPortSource::Reserve() {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Error::FromErrno(errno, "Could not open a loopback socket", "127.0.0.1");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    return Error::FromErrno(errno, "Could not reserve a loopback port", "127.0.0.1");
  }
  socklen_t length = sizeof(address);
  // Binding port 0 lets the kernel choose; address still holds 0 until this call writes the chosen
  // number into it, in network byte order.
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Error::FromErrno(errno, "Could not read the reserved loopback port", "127.0.0.1");
  }
  return ntohs(address.sin_port);
}

namespace {

std::mutex& ClaimsLock() {
  static std::mutex lock;
  return lock;
}

std::set<uint16_t>& Claimed() {
  static std::set<uint16_t> claimed;
  return claimed;
}

}  // namespace

bool LoopbackPortClaims::TryClaim(uint16_t port) {
  const std::lock_guard lock(ClaimsLock());
  // For a number already in the set, insert changes nothing and its second is false.
  return Claimed().insert(port).second;
}

void LoopbackPortClaims::Release(uint16_t port) {
  const std::lock_guard lock(ClaimsLock());
  Claimed().erase(port);
}

}  // namespace drav
