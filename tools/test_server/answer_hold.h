#pragma once

// A test's hold on the answers of one of the server's routes: the held
// requests are answered together once a given number of them wait at once,
// so a test can see that a client has several requests out at the same
// time. The server's side of it is `HoldAnswer` in test_hub_server.cc.

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace drav::test_server {

class AnswerHold {
 public:
  // Holds the answers of the next requests until `count` of them wait at
  // once; those are then answered together, and later ones at once. One
  // held for two seconds without the others is answered alone and the hold
  // stays, so a round of requests it caught halfway does not stall it.
  void UntilWaiting(size_t count) {
    std::lock_guard lock(mutex_);
    count_ = count;
    released_.clear();
  }

  // What names each request answered together when the hold ended (the
  // route's own key: a path, an agent), in the order they came; empty until
  // the hold ended.
  std::vector<std::string> ReleasedTogether() const {
    std::lock_guard lock(mutex_);
    return released_;
  }

  // For the server: how many must wait at once (0: nothing is held), and
  // the end of the hold with the names of what it let go.
  size_t Count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  void End(std::vector<std::string> released) {
    std::lock_guard lock(mutex_);
    count_ = 0;
    released_ = std::move(released);
  }

 private:
  mutable std::mutex mutex_;
  size_t count_ = 0;
  std::vector<std::string> released_;
};

}  // namespace drav::test_server
