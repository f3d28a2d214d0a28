#pragma once

// What one session's harness title poller remembers: the store's last read
// and when it started, the post waiting to be delivered, and the last post
// the server took. A read of the same title as the one delivered posts
// nothing; a changed title is posted with the time of its change when the
// store records it, else with the start of the read that still showed the
// old title.

#include <chrono>
#include <optional>

#include "core/harness/harness_title_store.h"
#include "core/http/harness_title_client.h"

namespace drav {

class HarnessTitleTracker {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit HarnessTitleTracker(bool records_change_time) : records_change_time_(records_change_time) {}

  // The post to send now, or none. `read_time`: when the read started.
  std::optional<HarnessTitlePost> Observe(const std::optional<StoreTitle>& read, TimePoint read_time);
  // The server took `post`.
  void Delivered(const HarnessTitlePost& post);
  // What the server holds is unknown: the current title counts as not
  // delivered.
  void OutcomeUnknown() { delivered_.reset(); }

  const std::optional<HarnessTitlePost>& pending() const { return pending_; }
  const std::optional<HarnessTitlePost>& delivered() const { return delivered_; }

 private:
  bool records_change_time_;
  std::optional<StoreTitle> last_read_;
  std::optional<TimePoint> last_read_time_;
  std::optional<HarnessTitlePost> pending_;
  std::optional<HarnessTitlePost> delivered_;
};

}  // namespace drav
