#pragma once

// Links a session's pull requests on the server (POST
// /api/sessions/<id>/pull-requests): those created in the session, each
// described by gh and checked against the time it was seen created, and
// those of the other checkouts the session touched, probed a few at a time
// in rotation. Each link is logged; a refused or failed one waits for a
// later pass. Loop-only; the watch state is the recorder's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/http/brindaval_server.h"
#include "core/json/json.h"
#include "core/recording/watch_state.h"
#include "recording/housekeeping/command_runner.h"
#include "recording/housekeeping/git_provider_router.h"
#include "recording/housekeeping/post_carrier.h"
#include "recording/recording_source.h"

namespace drav {

struct PullRequestLinkBody {
  std::optional<std::string> owner;
  std::optional<std::string> repo_name;
  std::optional<int32_t> pr_number;
  std::optional<std::string> pr_title;
  std::optional<std::string> pr_url;
  std::optional<std::string> pr_head_ref;
  std::optional<std::string> branch;
  // Present (true) only for a pull request created in the session.
  std::optional<bool> created_in_session;

  bool operator==(const PullRequestLinkBody&) const = default;
  static constexpr auto kJson = json::Record(
      "PullRequestLinkBody", json::Member("owner", &PullRequestLinkBody::owner),
      json::Member("repo_name", &PullRequestLinkBody::repo_name),
      json::Member("pr_number", &PullRequestLinkBody::pr_number),
      json::Member("pr_title", &PullRequestLinkBody::pr_title),
      json::Member("pr_url", &PullRequestLinkBody::pr_url),
      json::Member("pr_head_ref", &PullRequestLinkBody::pr_head_ref),
      json::Member("branch", &PullRequestLinkBody::branch),
      json::Member("created_in_session", &PullRequestLinkBody::created_in_session).OmitWhenNull());
};

struct PullRequestLinkParts {
  IBrindavalHttpClient& http;
  PostCarrier& carrier;
  GitProviderRouter& router;
  CommandRunner& runner;
  const Clock& time;
  RecorderLog& log;
  RecorderBeat& beat;
};

class PullRequestLinks {
 public:
  static constexpr std::chrono::seconds kSecondaryProbeInterval{60};
  static constexpr std::chrono::seconds kLongestDescriptionWait{5};
  static constexpr std::chrono::minutes kCreatedBefore{15};
  static constexpr std::chrono::seconds kCreatedAfter{60};

  // `home` is where gh describes created pull requests; every part
  // outlives the links.
  PullRequestLinks(std::string server_url, ConfigRoot config, std::string home, PullRequestLinkParts parts);

  // True when the server accepted the link.
  boost::asio::awaitable<bool> PostLinkedPullRequestAsync(const std::string& session_id,
                                                          const RepositoryPayload& payload, bool created_in_session,
                                                          CancelToken cancel);
  boost::asio::awaitable<void> LinkCreatedPullRequestsAsync(WatchState& state, std::string session_id,
                                                            std::chrono::milliseconds budget, CancelToken cancel,
                                                            bool final_pass);
  boost::asio::awaitable<void> LinkSecondaryPullRequestsAsync(WatchState& state, std::string session_id,
                                                              std::chrono::milliseconds budget, CancelToken cancel);

  // Lets the subagent checkouts add their roots to the secondary roots,
  // when the state has both, and logs every root once their number grew.
  void ObserveSubagentCheckouts(WatchState& state, bool final_pass);

  static bool SecondaryProbeDue(const WatchState& state, std::chrono::system_clock::time_point now);
  // The session's own repository root: the working directory's, or for a
  // repository that came from the transcript's evidence, the root its
  // scanner settled on.
  static std::optional<std::string> PrimaryRoot(const WatchState& state, const std::optional<std::string>& cwd);
  // Within 15 minutes before to 60 s after `observed`, both ends included.
  static bool CreatedJustBefore(std::optional<std::chrono::system_clock::time_point> created,
                                std::chrono::system_clock::time_point observed);

 private:
  // The post under the linked cancellation, which fires at `deadline`.
  boost::asio::awaitable<bool> PostWithinAsync(const std::string& session_id, const RepositoryPayload& payload,
                                               bool created, Clock::SteadyTime deadline, CancelSource& linked);

  std::string server_url_;
  ConfigRoot config_;
  std::string home_;
  PullRequestLinkParts parts_;
};

}  // namespace drav
