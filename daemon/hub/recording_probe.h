#pragma once

// Whether the server takes the transcripts the daemon would send over the
// recording hub. The control connection asks after each registration and
// forgets the answer whenever it drops. Only the server's explicit
// unknown-method reply is a no; a failed or unanswered ask is asked again,
// 5 s after the first and doubling up to 180 s. The newest run is the only
// one that can answer. Loop-only.

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/error.h"

namespace drav {

// Hears the probe's no, once per answer.
class IRecordingRefusalListener {
 public:
  virtual ~IRecordingRefusalListener() = default;
  virtual void SaidNo() = 0;
};

class RecordingProbe {
 public:
  static constexpr std::chrono::seconds kAskTimeout{30};
  static constexpr std::chrono::seconds kFirstDelay{5};
  static constexpr std::chrono::seconds kMaxDelay{180};

  // One ask of the server: success is yes; the server's unknown-method reply
  // for "WatcherDetach" is no; any other failure is no answer.
  using Ask = std::function<boost::asio::awaitable<Result<void>>(CancelToken cancel)>;

  RecordingProbe(boost::asio::any_io_executor executor, IRecordingRefusalListener& listener);

  // Yes, no, or none while pending.
  std::optional<bool> Answer() const;
  // The answer to wait on; a pending one is served by whichever run answers
  // next, also after a Forget.
  Completion<bool> Answered() const { return answer_; }
  // Makes a given answer pending again and cancels the asking run.
  void Forget();
  // Asks until the server answers; none when this run was cancelled (by a
  // newer run, Forget or `cancel`).
  boost::asio::awaitable<std::optional<bool>> AskUntilAnsweredAsync(Ask ask, const Clock& clock, CancelToken cancel);

 private:
  boost::asio::awaitable<std::optional<bool>> AskOnceAsync(const Ask& ask, const Clock& clock, CancelToken run);

  boost::asio::any_io_executor executor_;
  IRecordingRefusalListener& listener_;
  Completion<bool> answer_;
  std::optional<CancelSource> run_;
  uint64_t run_number_ = 0;
};

}  // namespace drav
