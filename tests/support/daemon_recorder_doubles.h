#pragma once

// Null parts of the daemon's recording for tests that leave them out: side
// work that does nothing, and Cursor markers that hold nothing back.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/recording/recorder_collaborators.h"
#include "daemon/recording/spool_drain_seams.h"

namespace drav::testing_support {

// Side work that does nothing, for recorders whose tests leave it out.
class NoRecorderHousekeeping final : public IRecorderHousekeeping, public IRecorderHousekeepingFactory {
 public:
  std::unique_ptr<IRecorderHousekeeping> Create(const RecordedSource&, RecorderLog&, RecorderBeat&, PostCarrier&,
                                                IRecordingFinish&) override {
    return std::make_unique<NoRecorderHousekeeping>();
  }
  boost::asio::awaitable<void> PrepareAsync(WatchState&, CancelToken) override { co_return; }
  void RefreshTranscript(const std::string&) override {}
  boost::asio::awaitable<void> BeforeDrainAsync(WatchState&, CancelToken) override { co_return; }
  boost::asio::awaitable<void> AfterDrainAsync(WatchState&, const std::string&, const std::vector<std::string>&,
                                               CancelToken) override {
    co_return;
  }
  boost::asio::awaitable<void> AfterFinalDrainAsync(WatchState&, const std::vector<std::string>&, Clock::SteadyTime,
                                                    CancelToken) override {
    co_return;
  }
  boost::asio::awaitable<std::optional<GeneratedTitle>> GenerateTitleAsync(std::string, std::optional<std::string>,
                                                                           CancelToken) override {
    co_return std::nullopt;
  }
  void HandOffTitle(const std::string&) override {}
  std::vector<std::string> SpawnedChildKeys() const override { return {}; }
};

// No Cursor session is quarantined or waits behind a barrier.
class NoCursorMarkers final : public ICursorSessionMarkers {
 public:
  bool IsQuarantined(std::string_view) const override { return false; }
  bool BarrierPending(std::string_view, std::chrono::seconds, std::chrono::system_clock::time_point) const override {
    return false;
  }
};

}  // namespace drav::testing_support
