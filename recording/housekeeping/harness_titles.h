#pragma once

// A session's harness title, read from its vendor's title store and posted
// to the server once per change. The store's blocking read runs on the
// worker pool; a poll waits for it at most its budget, and a read still
// running then is consumed by the next poll. The same pending post is sent
// at most once every 30 s. Loop-only but for the store read.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/harness/harness_title_store.h"
#include "core/http/harness_title_client.h"
#include "core/recording/watch_state.h"
#include "recording/recording_source.h"

namespace drav {

// Delivers one pending post within `remaining`.
class IHarnessTitlePoster {
 public:
  virtual ~IHarnessTitlePoster() = default;
  // Fails only with the caller's cancellation or the post's own failure.
  virtual boost::asio::awaitable<Result<HarnessTitleOutcome>> PostAsync(HarnessTitlePost post,
                                                                        std::chrono::milliseconds remaining,
                                                                        CancelToken cancel) = 0;
};

class HarnessTitlePolls {
 public:
  static constexpr std::chrono::seconds kDrainBudget{10};
  static constexpr std::chrono::seconds kRepeatAfter{30};

  // Every part outlives the polls; `store` is shared with its reads.
  HarnessTitlePolls(Shared<const IHarnessTitleStore> store, IHarnessTitlePoster& poster, const Clock& time,
                    RecorderLog& log, RecorderBeat& beat);

  // One read-and-post cycle; a cycle that is not final gets 10 s whatever
  // it was given. When it began with a read in flight that it consumed, a
  // fresh read follows within what is left. The state's tracker must exist.
  boost::asio::awaitable<void> PostHarnessTitleAsync(WatchState& state, CancelToken cancel, bool final_post,
                                                     std::chrono::milliseconds budget);
  bool RecordsChangeTime() const { return store_->RecordsChangeTime(); }
  boost::asio::awaitable<void> PollAsync(WatchState& state, std::chrono::milliseconds budget, CancelToken cancel);

 private:
  Shared<const IHarnessTitleStore> store_;
  IHarnessTitlePoster& poster_;
  const Clock& time_;
  RecorderLog& log_;
  RecorderBeat& beat_;
};

}  // namespace drav
