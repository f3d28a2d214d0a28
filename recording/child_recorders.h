#pragma once

// The recorders of a session's subagents, as the host of a recording keeps
// them: what a subagent scan asks for and what a stop of finished children
// ends.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "recording/recording_source.h"

namespace drav {

class IChildRecorders {
 public:
  virtual ~IChildRecorders() = default;
  // Asks for a recorder of a subagent's transcript: true when one was
  // started, false when the host records no child for it (an answer that
  // stands: the child is not asked for again). A failure is thrown and may
  // pass. A host that starts them treats a repeated request for the same
  // key as one recorder. `log` is the asking source's log.
  virtual boost::asio::awaitable<bool> StartChildAsync(RecordingSource child, RecorderLog& log) = 0;
  // Stops the recorder of the child with this key (`RecordingSource::Key`);
  // true when one was stopped.
  virtual boost::asio::awaitable<bool> StopChildAsync(std::string key) = 0;
};

}  // namespace drav
