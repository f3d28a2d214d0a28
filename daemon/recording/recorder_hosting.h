#pragma once

// The daemon recorder's recorder host and the recording hub link it records
// through, both made on first need (a missing "git" or "gh" is logged then)
// and closed at disposal. Loop-only.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/config/binary_probe.h"
#include "core/logging/log.h"
#include "daemon/recording/recorder_collaborators.h"
#include "daemon/recording/recorder_host_contexts.h"
#include "daemon/recording/recorder_session_ends.h"
#include "daemon/recording/tracked_sources.h"
#include "recording/input_log.h"
#include "recording/recorder_host.h"

namespace drav {

// What the host is made with; each outlives the hosting.
struct RecorderHostingParts {
  IRecorderLinkFactory& links;
  IRecorderHousekeepingFactory& housekeeping;
  TrackedSources& sources;
  IRecordingSteps& steps;
  RecorderSessionEnds& ends;
  InputLogs& input_logs;
  RecorderServer server;
  const TranscriptRoots& roots;
  const VendorReadingInputs& vendor_inputs;
  // What the recorder's spools and markers are written through.
  AtomicWriteCalls& writes;
  // Where "git" and "gh" are looked up.
  const BinaryProbe& binaries;
  const Clock& time;
  Logger logger;
  boost::asio::any_io_executor executor;
};

class RecorderHosting {
 public:
  explicit RecorderHosting(RecorderHostingParts parts) : parts_(std::move(parts)) {}
  RecorderHosting(const RecorderHosting&) = delete;
  RecorderHosting& operator=(const RecorderHosting&) = delete;

  // Makes the link and the host the first time.
  RecorderHost& Host();
  bool Made() const { return host_ != nullptr; }
  bool Linked() const { return link_ != nullptr; }
  // Only once Linked().
  IRecorderLink& Link() { return *link_; }
  // Closes the host, then the link, when they were made.
  boost::asio::awaitable<void> CloseAsync();

 private:
  RecorderHostingParts parts_;
  std::unique_ptr<IRecorderLink> link_;
  std::unique_ptr<RecorderHostContexts> contexts_;
  std::unique_ptr<RecorderHost> host_;
};

}  // namespace drav
