#pragma once

// A batch of per-vendor probes, each on a detached thread of its own, waited
// for together with one deadline on the one clock. Every probe shares only
// its own task state with the caller, so a probe that outlives the wait
// stores its answer into state nobody reads any more and frees it when it
// ends.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/async/clock.h"
#include "core/async/event.h"

namespace drav {

// Counts a batch's answers; shared by the probe threads and the caller, so
// it lives as long as the last of them.
class ProbeBatchWait {
 public:
  explicit ProbeBatchWait(size_t expected) : pending_(expected) {}

  // From a probe's thread, once its answer is stored.
  void Answered();
  // Blocks the calling thread until every probe answered or `deadline`
  // passed on `clock`. Never call it on the event loop.
  void Wait(const Clock& clock, Clock::SteadyTime deadline);

 private:
  boost::asio::awaitable<void> WaitAsync(const Clock& clock, Clock::SteadyTime deadline);

  std::mutex mutex_;
  size_t pending_;
  // Set while Wait() runs: a probe's thread sets it on Wait()'s own loop.
  std::shared_ptr<Event> all_answered_;
};

// For the factories' blocking unattended checks, which run no program of
// their own (the version probes run on ProcessRunner instead): one probe
// per vendor, each on a thread of its own (never the shared pool), all
// waited for at most `limit` on `clock` together. A vendor whose probe
// throws or is still running then gets `fallback`; a late probe runs on to
// its end and its answer is dropped, so `probe` must own everything it
// uses. A repeated vendor id is probed once.
template <typename T>
std::map<std::string, T> ProbeVendorsConcurrently(const std::vector<std::string>& vendors,
                                                  std::function<T(const std::string&)> probe, T fallback,
                                                  std::chrono::milliseconds limit, const Clock& clock = SystemClock()) {
  std::map<std::string, T> answers;
  if (vendors.empty()) return answers;
  const Clock::SteadyTime deadline = clock.SteadyNow() + limit;

  std::map<std::string, std::packaged_task<T()>> tasks;
  for (const std::string& vendor : vendors) {
    if (!tasks.contains(vendor)) tasks.emplace(vendor, [probe, vendor] { return probe(vendor); });
  }
  auto batch = std::make_shared<ProbeBatchWait>(tasks.size());
  std::map<std::string, std::future<T>> futures;
  for (auto& [vendor, task] : tasks) {
    std::future<T> answer = task.get_future();
    try {
      // The answer is stored (the future made ready) before it is counted.
      std::thread([task = std::move(task), batch]() mutable {
        task();
        batch->Answered();
      }).detach();
    } catch (const std::system_error&) {
      batch->Answered();  // no thread to be had: the vendor gets the fallback
      continue;
    }
    futures.emplace(vendor, std::move(answer));
  }

  batch->Wait(clock, deadline);
  for (const std::string& vendor : vendors) {
    if (answers.contains(vendor)) continue;
    T value = fallback;
    if (const auto answer = futures.find(vendor);
        answer != futures.end() && answer->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      try {
        value = answer->second.get();
      } catch (...) {
        // A failed probe counts as unanswered; its failure ends here.
      }
    }
    answers.emplace(vendor, std::move(value));
  }
  return answers;
}

}  // namespace drav
