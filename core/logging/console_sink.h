#pragma once

#include <mutex>
#include <string_view>

#include "core/logging/log.h"
#include "core/async/clock.h"

namespace drav {

// The console destination used when no log file is given. Each entry is
//
//   2024-05-01 09:05:03.042 info: Category[event id]
//         message
//
// (local time stamp and a space, the level tag, the category with the event id,
// then the message indented by six spaces, every line of it), written with one
// call so that entries of different threads never interleave.
class ConsoleSink final : public LogSink {
 public:
  // `fd` is the descriptor written to (standard error by default).
  explicit ConsoleSink(const Clock& clock, int fd = 2) : clock_(clock), fd_(fd) {}

  void Write(LogLevel level, std::string_view category, int event_id, std::string_view text) override;

 private:
  const Clock& clock_;
  const int fd_;
  std::mutex mutex_;
};

}  // namespace drav
