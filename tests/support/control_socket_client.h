#pragma once

// A blocking client of a running daemon's control socket, for tests that
// start the daemon binary: a hung daemon fails the test (a 60 s read limit)
// instead of hanging it.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "core/control/local_frame.h"
#include "core/fs/file_util.h"

namespace drav::testing_support {

class ControlSocketClient {
 public:
  explicit ControlSocketClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) fd_ = UniqueFd();
    const timeval limit{60, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }

  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  bool Send(FrameType type, const std::string& payload) {
    const auto header = FrameCodec::Header(type, static_cast<int32_t>(payload.size()));
    const std::string bytes = std::string(header.begin(), header.end()) + payload;
    return fd_.valid() && ::write(fd_.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // The next frame; none once the daemon closed the connection (or after
  // the read limit).
  std::optional<LocalFrame> Read() {
    std::array<uint8_t, FrameCodec::kHeaderSize> header{};
    if (!ReadExact(reinterpret_cast<char*>(header.data()), header.size())) return std::nullopt;
    const FrameHeader parsed = FrameCodec::ParseHeader(header);
    std::string payload(static_cast<size_t>(parsed.length), '\0');
    if (!ReadExact(payload.data(), payload.size())) return std::nullopt;
    Result<LocalFrame> frame = FrameCodec::Decode(parsed.type, std::move(payload));
    if (!frame) return std::nullopt;
    return std::move(*frame);
  }

 private:
  bool ReadExact(char* out, size_t count) {
    while (count > 0) {
      const ssize_t n = ::read(fd_.get(), out, count);
      if (n <= 0) return false;
      out += n;
      count -= static_cast<size_t>(n);
    }
    return true;
  }

  UniqueFd fd_;
};

}  // namespace drav::testing_support
