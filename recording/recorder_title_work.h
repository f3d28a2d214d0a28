#pragma once

// A main transcript's titles. The initial title is cut from the session's
// first user text (found in the drained lines, or by one scan of the whole
// file when the recorder resumed past its start, every line redacted first)
// and sent once, when the session has had a real turn. The generated title
// is asked of the housekeeping once enough of the session is known, one
// attempt at a time and at most RecorderTitles::kMaxAttempts. What the
// titles learn is kept in the recorder's watch state; nothing is sent once
// the recorder lost its claim. At shutdown a generated title still pending
// is waited for within the shutdown budget, then handed to a title generator
// when it was not sent. Loop-only; the sends run as tasks that hold the
// `keep_alive` they are given.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/recording/watch_state.h"
#include "recording/recorder_beats.h"
#include "recording/recorder_transport.h"
#include "recording/recording_source.h"

namespace drav {

// Whether the recorder still holds its source; asking may end the recording.
class IRecorderClaim {
 public:
  virtual ~IRecorderClaim() = default;
  virtual bool HasLostClaim() = 0;
};

class RecorderTitleWork {
 public:
  // Every reference outlives the object: they are the recorder's, and
  // `transcript_path` follows a moved transcript.
  RecorderTitleWork(const RecordingSource& source, const std::string& transcript_path, WatchState& state,
                    IRecorderTransport& transport, const RecorderContext& context, const Clock& time, RecorderLog& log,
                    IRecorderClaim& claim, boost::asio::any_io_executor executor);

  // After each drained batch: the first user text, the title signals of the
  // redacted lines, and a generated title when one is due.
  boost::asio::awaitable<void> ObserveAsync(const std::vector<std::string>& redacted, OnceLog& parse_log,
                                            std::shared_ptr<void> keep_alive);
  // Sends the initial title once the session has its first user text and a
  // real turn.
  void StartInitialTitleIfDue(std::shared_ptr<void> keep_alive);
  // At shutdown, `stop_time` being when the stop began; cancels
  // `background` when the generated title is given up.
  boost::asio::awaitable<void> FinishAsync(Clock::SteadyTime stop_time, bool server_stop_requested,
                                           CancelSource& background, CancelToken cancel);

 private:
  bool Main() const { return !source_.agent_id.has_value(); }
  boost::asio::awaitable<void> ScanFileForFirstUserTextAsync();
  void CaptureTitleSignals(const std::vector<std::string>& redacted);
  boost::asio::awaitable<void> SendInitialTitleAsync(std::string title);
  boost::asio::awaitable<void> GenerateTitleAsync(Completion<Done> done);

  const RecordingSource& source_;
  const std::string& transcript_path_;
  WatchState& state_;
  IRecorderTransport& transport_;
  const RecorderContext& context_;
  const Clock& time_;
  RecorderLog& log_;
  IRecorderClaim& claim_;
  boost::asio::any_io_executor executor_;
};

}  // namespace drav
