/*
 * Talks to a daemon's control socket with blocking calls, one frame at a time. The constructor
 * connects and sets the read limit, Send joins header and payload into one buffer to write, and
 * Read takes the fixed-size header first because only it tells how many payload bytes follow.
 */
#include "tests/support/blocking_control_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace drav::testing_support {

BlockingControlClient::BlockingControlClient(const std::string& socket_path, std::chrono::seconds read_limit)
    : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address and the copy of one byte less than the field keep the path null-terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // An empty descriptor is what makes connected() false and lets Send fail without writing.
    fd_ = UniqueFd();
    return;
  }
  const timeval limit{static_cast<time_t>(read_limit.count()), 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

bool BlockingControlClient::Send(FrameType type, const std::string& payload) {
  const auto header = FrameCodec::Header(type, static_cast<int32_t>(payload.size()));
  const std::string bytes = std::string(header.begin(), header.end()) + payload;
  return fd_.valid() && WriteAll(fd_.get(), bytes) == 0;
}

std::optional<LocalFrame> BlockingControlClient::Read() {
  std::array<uint8_t, FrameCodec::kHeaderSize> header{};
  if (!ReadExact(fd_.get(), reinterpret_cast<char*>(header.data()), header.size())) return std::nullopt;
  const FrameHeader parsed = FrameCodec::ParseHeader(header);
  // The length is checked before it sizes the string: -1 cast to size_t would ask for a huge
  // allocation.
  if (parsed.length < 0 || parsed.length > FrameCodec::kMaxPayload) return std::nullopt;
  std::string payload(static_cast<size_t>(parsed.length), '\0');
  if (!ReadExact(fd_.get(), payload.data(), payload.size())) return std::nullopt;
  Result<LocalFrame> frame = FrameCodec::Decode(parsed.type, std::move(payload));
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

}  // namespace drav::testing_support
