/*
 * Decides for each store read whether a title must be posted, comparing it with the delivered and
 * the pending post. A post stays pending, and is returned again on each matching read, until
 * Delivered is called.
 */
#include "core/harness/harness_title_tracker.h"

namespace drav {

namespace {

// Same title: equal texts (ordinal) and kinds; an absent post is never the
// same.
bool Same(const std::optional<HarnessTitlePost>& post, const StoreTitle& read) {
  return post && post->title == read.title && post->kind == read.kind;
}

}  // namespace

std::optional<HarnessTitlePost> HarnessTitleTracker::Observe(const std::optional<StoreTitle>& read,
                                                             TimePoint read_time) {
  // A read without a title leaves all state alone, so the last title seen still serves to date a
  // later change.
  if (!read) return std::nullopt;
  const std::optional<StoreTitle> previous = last_read_;
  const std::optional<TimePoint> previous_time = last_read_time_;
  last_read_ = read;
  last_read_time_ = read_time;
  if (Same(delivered_, *read)) {
    pending_.reset();
    return std::nullopt;
  }
  // Returning the stored post keeps its time. If A is read at 10:00 and B at 10:05, B is posted
  // with 10:00; at 10:10 the previous read is already B, so a rebuilt post would lose that time.
  if (Same(pending_, *read)) return pending_;
  HarnessTitlePost post{.title = read->title, .kind = read->kind};
  if (records_change_time_ && read->recorded_change_at) {
    post.changed_at = json::DateTimeOffset::FromSystemTime(*read->recorded_change_at);
  } else if (previous && !(previous->title == read->title && previous->kind == read->kind) && previous_time) {
    post.changed_at = json::DateTimeOffset::FromSystemTime(*previous_time);
  }
  pending_ = post;
  return pending_;
}

void HarnessTitleTracker::Delivered(const HarnessTitlePost& post) {
  delivered_ = post;
  pending_.reset();
}

}  // namespace drav
