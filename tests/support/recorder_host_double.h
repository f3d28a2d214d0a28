#pragma once

// A recorder host that keeps every request: coverage answers come from a
// script (then "not covered"), child recorders start, fail and stop as the
// test says (by default they never start); and a source's finish request
// that is only counted.

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "recording/housekeeping/recorder_host_callbacks.h"

namespace drav::testing_support {

// Counts the finish requests of one source.
class CountingFinish final : public IRecordingFinish {
 public:
  void RequestFinish() override { ++requests; }
  int requests = 0;
};

class ScriptedRecorderHost final : public IRecorderHost {
 public:
  boost::asio::awaitable<bool> StartChildAsync(RecordingSource child, RecorderLog&) override {
    children.push_back(std::move(child));
    if (start_failure) throw std::runtime_error(*start_failure);
    co_return start_answer;
  }
  boost::asio::awaitable<bool> StopChildAsync(std::string key) override {
    stopped.push_back(key);
    co_return stop_answer;
  }
  boost::asio::awaitable<CommitObservation> ObserveCommitsAsync(std::string session_id,
                                                                std::optional<std::string> agent_id,
                                                                std::optional<std::string> cwd) override {
    observed.push_back({session_id, agent_id, cwd});
    co_return CommitObservation::Uncovered();
  }
  boost::asio::awaitable<bool> CoversCommitsAsync(std::string, std::optional<std::string>) override {
    ++rechecks;
    if (covers.empty()) co_return false;
    const bool answer = covers.front();
    covers.pop_front();
    co_return answer;
  }
  void HandOffTitle(const std::string& session_id, const std::string& vendor, const std::string& value) override {
    handed_off.push_back(session_id + " " + vendor + " " + value);
  }
  struct Observed {
    std::string session_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> cwd;
    bool operator==(const Observed&) const = default;
  };
  std::vector<Observed> observed;
  std::deque<bool> covers;
  int rechecks = 0;
  std::vector<RecordingSource> children;
  // What every child start and stop answers; a child start throws this
  // failure instead, when there is one.
  bool start_answer = false;
  std::optional<std::string> start_failure;
  bool stop_answer = false;
  std::vector<std::string> stopped;
  std::vector<std::string> handed_off;
};

}  // namespace drav::testing_support
