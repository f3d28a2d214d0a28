#pragma once

// What the daemon's recorder builds on first need or per source, each a
// required collaborator that the composition fills in: the recording hub
// link, the side work of each recorded source, the post of a session end,
// the capture scope, and the hand-offs to the tool's command-line program.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "daemon/recording/spool_drain_seams.h"
#include "recording/housekeeping/post_carrier.h"
#include "recording/housekeeping/recorder_host_callbacks.h"
#include "recording/recorded_source.h"
#include "recording/recorder_housekeeping.h"
#include "recording/recorder_transport.h"
#include "recording/session_end.h"

namespace drav {

// The recording hub link as the recorder holds it: the transport and what
// it is built over.
class IRecorderLink {
 public:
  virtual ~IRecorderLink() = default;
  virtual ISilenceableRecorderTransport& Transport() = 0;
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

// Builds the link once, when the recorder first needs its host.
class IRecorderLinkFactory {
 public:
  virtual ~IRecorderLinkFactory() = default;
  virtual std::unique_ptr<IRecorderLink> Create() = 0;
};

// The side work of one recorded source; its server posts go through
// `carrier`, and `finish` ends the source's recording. The log, beat,
// carrier and finish outlive what is made.
class IRecorderHousekeepingFactory {
 public:
  virtual ~IRecorderHousekeepingFactory() = default;
  virtual std::unique_ptr<IRecorderHousekeeping> Create(const RecordedSource& source, RecorderLog& log,
                                                        RecorderBeat& beat, PostCarrier& carrier,
                                                        IRecordingFinish& finish) = 0;
};

// Posts a source's session end (the body is the synthetic end body).
class ISessionEndPosting {
 public:
  virtual ~ISessionEndPosting() = default;
  virtual boost::asio::awaitable<SessionEndDelivery> PostAsync(RecordedSource source, std::string body) = 0;
};

// The profile's capture scope as a restore reads it.
class IRecordingScope {
 public:
  virtual ~IRecordingScope() = default;
  // Read afresh; none when the configuration cannot be read. True: the
  // daemon claims nothing itself, the vendors' hooks record.
  virtual std::optional<bool> LeftToHooks() const = 0;
  // Whether a session in `cwd` may be imported later.
  virtual bool MayImport(std::string_view cwd) const = 0;
};

// At shutdown: whether the recording of an agent stays listed for the next
// daemon (the agent left the table, or it will be resumed).
class IRecordingsKeptAtShutdown {
 public:
  virtual ~IRecordingsKeptAtShutdown() = default;
  virtual bool Keeps(const std::string& agent_id) const = 0;
};

// Work that begins with the recording of a Claude Code session's main
// transcript: the policy judge's read-ahead of it. It runs in the
// recorder's background and ends with the recorder's shutdown.
class IRecordingWarmup {
 public:
  virtual ~IRecordingWarmup() = default;
  virtual boost::asio::awaitable<void> WarmAsync(RecordedSource source, CancelToken cancel) = 0;
};

// Whether an agent runs now.
class IAgentsRunning {
 public:
  virtual ~IAgentsRunning() = default;
  virtual bool IsRunning(const std::string& agent_id) const = 0;
};

}  // namespace drav
