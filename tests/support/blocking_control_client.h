#pragma once

// A blocking client of a daemon's control socket for tests that start the
// real binary: writes whole frames and reads them back one at a time. Every
// read has a limit, so a hung daemon fails the test instead of hanging it.

#include <chrono>
#include <optional>
#include <string>

#include "core/control/local_frame.h"
#include "core/fs/unique_fd.h"

namespace drav::testing_support {

class BlockingControlClient {
 public:
  // Connects at once; a failed connect leaves a client whose every call
  // fails.
  explicit BlockingControlClient(const std::string& socket_path,
                                 std::chrono::seconds read_limit = std::chrono::seconds(60));

  bool connected() const { return fd_.valid(); }
  // The connected socket, to poll for what the daemon sent.
  int fd() const { return fd_.get(); }
  bool Send(FrameType type, const std::string& payload);
  // The next frame; none once the daemon closed the connection, after the
  // read limit, or for bytes that are no frame.
  std::optional<LocalFrame> Read();

 private:
  UniqueFd fd_;
};

}  // namespace drav::testing_support
