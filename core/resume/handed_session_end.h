#pragma once

// Session ends that a vendor's session-end hook parked in the watcher
// directory ("<session>.<tag>-end-requested") for the process recording the
// session. A process claims a request by renaming it to
// "<parked name>.<pid>.claimed"; of several claimers exactly one wins. A
// request that could not be delivered is parked again with its attempt
// count and earliest retry time in a "drav_handoff" member, keeping the
// time of the first hand-over as its last write time. The sweep moves
// requests nobody claimed within 300 s into the hook spool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/fs/atomic_write.h"
#include "core/harness/vendor_tables/unlabelled_records.h"
#include "core/recording/agent_session_notes.h"
#include "core/recording/hook_spool.h"
#include "core/recording/watcher_paths.h"
#include "core/store/daemon_store.h"

namespace drav {

// The fields of a parked request's text.
struct HandedEndState {
  // The hook payload without "drav_handoff".
  std::string payload;
  std::optional<std::string> server;
  // A request that names no vendor is the one vendor's that parks bare
  // payloads.
  std::string vendor{UnlabelledHandedEndsVendorId()};
  int32_t attempts = 0;
  // UTC ticks (100 ns since 0001-01-01); 0: no wait.
  int64_t not_before_ticks = 0;
  std::optional<int32_t> agent_pid;

  bool operator==(const HandedEndState&) const = default;
};

struct HandedSessionEndRequest {
  using TimePoint = std::chrono::system_clock::time_point;
  static constexpr std::string_view kSuffix = "-end-requested";
  static constexpr size_t kMinNameLength = 14;
  static constexpr int64_t kMaxTicks = 3155378975999999999;
  static constexpr std::chrono::seconds kFirstDelay{30};
  static constexpr std::chrono::seconds kMaxDelay{1800};

  std::string payload;
  std::string claimed_path;
  // The claimed file's last write time: the first hand-over's.
  TimePoint handed_at;
  std::string source_path;
  std::optional<std::string> server;
  // The claimed text's vendor (HandedEndState's).
  std::string vendor;
  std::optional<int32_t> agent_pid;
  int32_t attempts = 0;

  bool operator==(const HandedSessionEndRequest&) const = default;

  // "session-end/<vendor>".
  std::string Route() const { return "session-end/" + vendor; }

  static bool HandedOverBy(std::string_view vendor);
  // The parked-name rules; `session_id` compared ignoring case.
  static bool IsParkedName(std::string_view file_name);
  static bool OfSession(std::string_view file_name, std::string_view session_id);
  static std::string OwnClaim();

  // Session ids of parked requests, duplicates (exact) removed; empty when
  // the directory is missing or unreadable.
  static std::vector<std::string> SessionsWithPending(const WatcherPaths& watchers);
  // One session's parked paths, oldest last write first.
  static std::vector<std::string> Pending(const WatcherPaths& watchers, std::string_view session_id);
  // None for a session id that is not a plain file name.
  static std::optional<std::string> ResumedPathFor(const WatcherPaths& watchers, std::string_view session_id);

  // A malformed hand-over member never loses the payload: the whole text is
  // then a stateless Muse request.
  static HandedEndState Parse(std::string_view text);
  static std::string Render(std::string_view payload, const std::optional<std::string>& server, int32_t attempts,
                            int64_t not_before_ticks, std::string_view vendor, std::optional<int32_t> agent_pid);
  static std::optional<HandedEndState> Peek(const std::string& path);
  static std::optional<TimePoint> HandedAtOf(const std::string& path);

  static std::optional<HandedSessionEndRequest> TryClaimAt(const std::string& path, std::string_view claim_id);
  // `server_matches` takes the request's server (none when it has none);
  // `handed_before`: only requests last written strictly before it.
  template <class ServerMatches>
  static std::optional<HandedSessionEndRequest> TryClaim(const WatcherPaths& watchers, std::string_view session_id,
                                                         std::string_view claim_id, const Clock& clock,
                                                         const ServerMatches& server_matches,
                                                         std::optional<TimePoint> handed_before) {
    const int64_t now = TicksOf(clock.UtcNow());
    for (const std::string& path : Pending(watchers, session_id)) {
      if (handed_before) {
        std::optional<TimePoint> at = HandedAtOf(path);
        if (!at || !(*at < *handed_before)) continue;
      }
      std::optional<HandedEndState> state = Peek(path);
      if (!state || state->not_before_ticks > now) continue;
      if (!server_matches(state->server)) continue;
      if (std::optional<HandedSessionEndRequest> claimed = TryClaimAt(path, claim_id)) return claimed;
    }
    return std::nullopt;
  }
  // A request without a server, or one for the same server.
  static bool ServerMatches(const std::optional<std::string>& request_server, const std::optional<std::string>& server);
  static std::optional<HandedSessionEndRequest> ClaimHandedEnd(const WatcherPaths& watchers,
                                                               std::string_view session_id,
                                                               const std::optional<std::string>& server,
                                                               const Clock& clock);
  static bool ResumedSince(const WatcherPaths& watchers, std::string_view session_id, TimePoint handed_at,
                           const std::optional<std::string>& server);
  static bool SupersededOn(const HandedSessionEndRequest& request, const AgentSessionNotes& notes,
                           std::string_view session_id);

  static void Unclaim(const HandedSessionEndRequest& request);
  // 30 s doubled per earlier attempt, at most 1800 s.
  static std::chrono::seconds DelayFor(int32_t attempts);
  static void Defer(const HandedSessionEndRequest& request, const Clock& clock);
  static void TryDelete(const std::string& path);
  static void RecoverAbandoned(const WatcherPaths& watchers);

  static int64_t TicksOf(TimePoint at);
};

struct HandedSessionEndSweep {
  static constexpr std::chrono::seconds kGrace{300};

  // Moves every request parked at least 300 s ago (and due) into `spool`;
  // answers how many. Requests it claimed and could not settle are returned
  // or deferred before it answers. `root`: where a person's disabled
  // sessions are marked (none: not checked); `notes`: may be null.
  static int SpoolDue(const WatcherPaths& watchers, const HookSpool& spool, const std::optional<ConfigRoot>& root,
                      const std::optional<std::string>& server, const DaemonStore& store, const Clock& clock,
                      AtomicWriteCalls& writes, const AgentSessionNotes* notes);
  static bool HeldForResume(std::string_view payload, std::string_view session_id, const DaemonStore& store,
                            const Clock& clock, AtomicWriteCalls& writes);
  static std::string Spoolable(std::string_view payload, std::string_view session_id);
};

}  // namespace drav
