#include "recording/recorder_beats.h"

#include <algorithm>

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

void GuardedRecorderLog::Write(std::string_view line) {
  if (log_ == nullptr) return;
  try {
    log_->Write(line);
  } catch (...) {
    // A failing log never fails its caller.
  }
}

void GuardedRecorderLog::Warn(std::string_view line) {
  if (log_ == nullptr) return;
  try {
    log_->Warn(line);
  } catch (...) {
    // A failing log never fails its caller.
  }
}

void GuardedRecorderLog::Entry(const LogMessage& message, std::string_view text) {
  if (log_ == nullptr) return;
  try {
    log_->Entry(message, text);
  } catch (...) {
    // A failing log never fails its caller.
  }
}

std::vector<std::chrono::nanoseconds> HeartbeatSlices(std::chrono::nanoseconds total,
                                                      std::chrono::nanoseconds slice) {
  std::vector<std::chrono::nanoseconds> slices;
  if (slice <= std::chrono::nanoseconds::zero()) slice = total;
  while (total > std::chrono::nanoseconds::zero()) {
    slices.push_back(std::min(total, slice));
    total -= slices.back();
  }
  return slices;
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
