#pragma once

// Reads one pipe of a child to its end on a dedicated thread, keeping at most
// a given number of characters. Past the cap the bytes are still read and
// dropped, so the child never blocks on a full pipe; the kept text carries no
// truncation mark. A stop request is noticed within one poll interval, after
// which only what is readable at once is still taken.
//
// The text is UTF-8: invalid bytes become U+FFFD, a sequence split across two
// reads is joined, and a byte-order mark at the very start is dropped.
// "Characters" are Unicode code points.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <stop_token>
#include <string>

#include <boost/system/result.hpp>

#include "core/fs/file_util.h"

namespace drav {

class ProcessPipeDrain {
 public:
  static constexpr size_t kReadBufferBytes = 4096;
  static constexpr std::chrono::milliseconds kPollInterval{50};

  // Takes `fd` (the read end of a pipe, or a regular file) and drains it
  // until its end, a read or poll failure, or `stop`; the descriptor is
  // closed when the drain ends. A read failure ends the drain quietly with
  // what was collected. Any other kind of descriptor (a socket, a terminal,
  // a directory, ...) is refused with a message naming its kind, as is a
  // failure to start the thread.
  static boost::system::result<std::future<std::string>, std::string> Start(UniqueFd fd, int32_t max_chars,
                                                                            std::stop_token stop);
};

}  // namespace drav
