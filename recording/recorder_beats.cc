#include "recording/recorder_beats.h"

#include <boost/asio/post.hpp>

namespace drav {

void ThrottledBeat::Tick() {
  const Clock::SteadyTime now = clock_.SteadyNow();
  if (now - last_ < kInterval) return;
  last_ = now;
  beat_.Beat();
}

void OnceLog::Write(std::string_view message) {
  if (written_) return;
  written_ = true;
  log_.Write(message);
}

void CancelOffThread(const CancelSource& source, const boost::asio::any_io_executor& executor) {
  boost::asio::post(executor, [source] {
    try {
      source.Cancel();
    } catch (...) {
      // The callbacks' owners report their own failures; this one has no caller left.
    }
  });
}

}  // namespace drav
