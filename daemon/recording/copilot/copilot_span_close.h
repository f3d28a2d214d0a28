#pragma once

// The workspace spans of a Copilot CLI session are closed only once its
// spooled end reached the server. One marker per session in the watcher
// directory ("<session>.span-close-pending") is written when the end is
// spooled, flagged when the drain reports the end delivered, and consumed by
// the close pass of a later tick, which ends the session in the workspace
// span store.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/json/json.h"
#include "core/recording/hook_spool.h"
#include "core/recording/watcher_paths.h"
#include "daemon/recording/spool_drain_seams.h"

namespace drav {

struct CopilotSpanCloseMarker {
  std::string server;
  // The exact body of the spooled "session-end/copilot" request.
  std::string end;
  bool delivered = false;
  // FormatRoundTripUtc.
  std::string recorded_at;
  std::optional<std::string> run_id;

  bool operator==(const CopilotSpanCloseMarker&) const = default;
  static constexpr auto kJson = json::Record(
      "CopilotSpanCloseMarker", json::Member("server", &CopilotSpanCloseMarker::server),
      json::Member("end", &CopilotSpanCloseMarker::end), json::Member("delivered", &CopilotSpanCloseMarker::delivered),
      json::Member("recorded_at", &CopilotSpanCloseMarker::recorded_at),
      json::Member("run_id", &CopilotSpanCloseMarker::run_id));
};

class CopilotSpanClose final : public IParkedEndStep {
 public:
  static constexpr std::string_view kRoute = "session-end/copilot";
  static constexpr std::string_view kSuffix = ".span-close-pending";
  static constexpr std::chrono::seconds kPassBudget{3};
  static constexpr std::chrono::hours kUndeliveredAge{24};

  // `clock`, `spans` and `writes` (the hook spool's) outlive the object.
  CopilotSpanClose(const Clock& clock, ConfigRoot root, std::string server_url, IWorkspaceSessionEnd& spans,
                   AtomicWriteCalls& writes);

  // The close pass of a tick, within 3 s.
  boost::asio::awaitable<Result<void>> SpoolDueAsync(CancelToken cancel) override;

  // None for a session id that is not a plain file name.
  std::optional<std::string> FileFor(std::string_view session) const;
  // A new undelivered marker for the end `end_body`, replacing any earlier one.
  bool Record(std::string_view session, std::string_view end_body, const std::optional<std::string>& run_id) const;
  bool Write(std::string_view session, const CopilotSpanCloseMarker& marker) const;
  // The marker; an unreadable one is reported and deleted.
  std::optional<CopilotSpanCloseMarker> Read(std::string_view session) const;
  // The drain's observer of every post it attempts: false when a delivered
  // end could not be recorded (the drain then keeps the entry).
  bool NoteOutcome(std::string_view route, std::string_view body, DrainOutcome outcome) const;
  // The end `body` of `session` will never be posted: its undelivered
  // marker goes.
  void Resolve(std::string_view session, std::string_view body) const;
  // The sessions whose marker names this server.
  std::vector<std::string> Pending() const;
  // Closes the delivered markers' spans; answers how many were closed.
  boost::asio::awaitable<int> CloseDueAsync(std::optional<std::chrono::nanoseconds> budget, CancelToken cancel);

  // The string "session_id" of a request body.
  static std::optional<std::string> SessionOf(std::string_view body);
  // Deletes a file, reporting a failure on standard error.
  static void TryDelete(const std::string& path);
  const WatcherPaths& Watchers() const { return watchers_; }

 private:
  std::optional<std::string> ReadText(std::string_view session) const;
  // True when the session's delivered marker was consumed.
  boost::asio::awaitable<bool> CloseOneAsync(const std::string& session);

  const Clock& clock_;
  std::string server_url_;
  IWorkspaceSessionEnd& spans_;
  WatcherPaths watchers_;
  HookSpool hooks_;
};

}  // namespace drav
