#pragma once

// Null parts of the daemon's recording for tests that leave them out: side
// work that does nothing, Cursor markers that hold nothing back, and no
// what's-done summary started.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/recording/recorder_collaborators.h"
#include "daemon/recording/spool_drain_seams.h"
#include "tests/support/recording_transport_double.h"

namespace drav::testing_support {

// Side work that does nothing, for recorders whose tests leave it out: each
// source gets the one null housekeeping of the recorder tests.
class NoRecorderHousekeeping final : public IRecorderHousekeepingFactory {
 public:
  std::unique_ptr<IRecorderHousekeeping> Create(const RecordedSource&, RecorderLog&, RecorderBeat&, PostCarrier&,
                                                IRecordingFinish&) override {
    return std::make_unique<NoHousekeeping>();
  }
};

// No Cursor session is quarantined or waits behind a barrier.
class NoCursorMarkers final : public ICursorSessionMarkers {
 public:
  bool IsQuarantined(std::string_view) const override { return false; }
  bool BarrierPending(std::string_view, std::chrono::system_clock::time_point) const override { return false; }
};

// Starts no what's-done summary.
class NoWhatsDoneGenerator final : public IWhatsDoneGenerator {
 public:
  void Start(std::string, std::string) override {}
};

// A workspace change spool that never has anything to drain.
class NoWorkspaceSpool final : public IWorkspaceSpoolDrain {
 public:
  boost::asio::awaitable<Result<void>> DrainIfDueAsync(HttpClient, CancelToken) override { co_return Result<void>(); }
};

}  // namespace drav::testing_support
