#pragma once

// A batch of per-vendor probes, each on a detached thread of its own, waited
// for together with one deadline. Every probe shares only its own task
// state with the caller, so a probe that outlives the wait stores its
// answer into state nobody reads any more and frees it when it ends.

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace drav {

// For the factories' blocking unattended checks, which run no program of
// their own (the version probes run on ProcessRunner instead): one probe
// per vendor, each on a thread of its own (never the shared pool), all
// waited for at most `limit` together. A vendor whose probe throws or is
// still running then gets `fallback`; a late probe runs on to its end and
// its answer is dropped, so `probe` must own everything it uses. A repeated
// vendor id is probed once.
template <typename T>
std::map<std::string, T> ProbeVendorsConcurrently(const std::vector<std::string>& vendors,
                                                  std::function<T(const std::string&)> probe, T fallback,
                                                  std::chrono::milliseconds limit) {
  std::map<std::string, T> answers;
  if (vendors.empty()) return answers;

  std::map<std::string, std::future<T>> tasks;
  for (const std::string& vendor : vendors) {
    if (tasks.contains(vendor)) continue;
    std::packaged_task<T()> task([probe, vendor] { return probe(vendor); });
    std::future<T> answer = task.get_future();
    try {
      std::thread(std::move(task)).detach();
    } catch (const std::system_error&) {
      continue;  // no thread to be had: the vendor gets the fallback
    }
    tasks.emplace(vendor, std::move(answer));
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const std::string& vendor : vendors) {
    if (answers.contains(vendor)) continue;
    T value = fallback;
    if (const auto task = tasks.find(vendor);
        task != tasks.end() && task->second.wait_until(deadline) == std::future_status::ready) {
      try {
        value = task->second.get();
      } catch (...) {
        // A failed probe counts as unanswered; its failure ends here.
      }
    }
    answers.emplace(vendor, std::move(value));
  }
  return answers;
}

}  // namespace drav
