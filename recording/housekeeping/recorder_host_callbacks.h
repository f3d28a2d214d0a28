#pragma once

// What a recorder's side work asks of the host that runs its recorder: child
// recorders for the subagent transcripts a scan finds, the session's
// commits, and a title left to be generated outside the daemon.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/recording/session_commits.h"
#include "recording/child_recorders.h"
#include "recording/recording_source.h"

namespace drav {

// Ends one source's recording: its final drain and what follows it. Never
// waits for it.
class IRecordingFinish {
 public:
  virtual ~IRecordingFinish() = default;
  virtual void RequestFinish() = 0;
};

class IRecorderHost : public IChildRecorders {
 public:
  // Once, when the recording starts.
  virtual boost::asio::awaitable<CommitObservation> ObserveCommitsAsync(std::string session_id,
                                                                        std::optional<std::string> agent_id,
                                                                        std::optional<std::string> cwd) = 0;
  // Whether the tool's git hook covers the session's repository now.
  virtual boost::asio::awaitable<bool> CoversCommitsAsync(std::string session_id, std::optional<std::string> cwd) = 0;
  // Leaves the session's title to a generator outside the daemon; `value`
  // is what the recorder handed over (its transcript's path). Never waits.
  virtual void HandOffTitle(const std::string& session_id, const std::string& vendor, const std::string& value) = 0;
};

}  // namespace drav
