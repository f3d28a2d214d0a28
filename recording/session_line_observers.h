#pragma once

// What a recorder reads out of each transcript line for its side work: the
// other repository roots a session changed files in, the pull requests it
// created, and the repository of a session outside any. Used by the drain pass on new lines and by the connect replay
// on the lines the server already holds. Loop-only.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/recording/watch_state.h"
#include "core/repo/created_pull_request_evidence.h"
#include "recording/recorder_beats.h"
#include "recording/recording_source.h"
#include "recording/transcript_replay.h"

namespace drav {

struct SessionLineObservers {
  // Feeds every line to the secondary roots, which stop once full.
  static TranscriptReplayConsumer SecondaryRootsReplay(SecondaryRepoRoots& roots, std::string vendor);
  static TranscriptReplayConsumer CreatedPullRequestsReplay(WatchState& state, std::string vendor,
                                                            const ICreatedPullRequestAdapter& adapter,
                                                            RecorderLog& log);

  // Feeds `lines` to the state's secondary roots (when it has them) and logs
  // the roots when the set grew.
  static void ObserveSecondaryRoots(WatchState& state, std::string_view vendor,
                                    const std::vector<std::string_view>& lines, RecorderLog& log);
  // "Probing secondary checkouts for a PR: " and every root.
  static void LogSecondaryRoots(const SecondaryRepoRoots& roots, RecorderLog& log);
  // Feeds `lines` to the state's evidence scanner until it settles; at the
  // final pass, a file only read settles it. A settled repository becomes
  // the session's.
  static boost::asio::awaitable<void> ApplyEvidenceScanAsync(WatchState& state, std::string_view vendor,
                                                             const std::vector<std::string>& lines, bool final_pass,
                                                             ThrottledBeat* beat);
  // Feeds one line to the vendor's adapter and appends each pull request it
  // settled that is neither linked nor pending already, logging it when a
  // log is given.
  static void ObserveCreatedPullRequest(WatchState& state, std::string_view vendor,
                                        const ICreatedPullRequestAdapter& adapter, std::string_view line,
                                        RecorderLog* log);
};

}  // namespace drav
