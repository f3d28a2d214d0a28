#pragma once

// Copilot CLI session ends parked in the watcher directory
// ("<session>.copilot-pending-end.json") wait there until the transcript
// shows the session over: a trailing "session.shutdown", the Copilot process
// gone, or ten quiet minutes. Each tick of the spool drain decides once per
// record, without the lock, whether to wait, rewrite, drop or spool it, and
// commits the decision under the record's lock file when the record and its
// transcript are still the ones decided on. A spooled end is posted to
// "session-end/copilot"; its spans close once the drain reports it delivered.
// An end whose body names another session than its file is dropped, since
// its delivery could never close the file's span. The lock file goes with
// the record it guarded.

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
#include "daemon/recording/copilot/copilot_span_close.h"
#include "daemon/recording/spool_drain_seams.h"

namespace drav {

class CopilotPendingEnd final : public IParkedEndStep, public IHookPostWatch {
 public:
  static constexpr std::string_view kSuffix = ".copilot-pending-end.json";
  static constexpr std::string_view kLockSuffix = ".copilot-pending-end.lock";
  static constexpr std::chrono::hours kMaxAge{24 * 30};
  static constexpr std::chrono::seconds kMismatchSettle{30};
  static constexpr std::chrono::minutes kQuiet{10};
  static constexpr std::chrono::seconds kWatcherHold{60};
  static constexpr std::chrono::seconds kDefaultLockWait{2};
  static constexpr std::chrono::milliseconds kLockPoll{20};

  enum class Kind { kWait, kRewrite, kDrop, kSpool };
  struct ShapeGuard {
    std::string path;
    std::string shape;
    bool operator==(const ShapeGuard&) const = default;
  };
  struct Outcome {
    Kind kind = Kind::kWait;
    std::optional<json::JsonObject> record;
    std::string body;
    std::optional<std::string> run_id;
    std::optional<std::string> reason;
    std::optional<ShapeGuard> guard;
    // A dropped end that is never posted: a span-close marker left waiting
    // for this body goes with it.
    std::optional<std::string> unposted_body;

    static Outcome Dropped(std::optional<std::string> reason) {
      Outcome outcome;
      outcome.kind = Kind::kDrop;
      outcome.reason = std::move(reason);
      return outcome;
    }
  };

  // `clock`, `span_close` and `writes` (the hook spool's) outlive the object.
  CopilotPendingEnd(const Clock& clock, ConfigRoot root, std::string server_url, CopilotSpanClose& span_close,
                    AtomicWriteCalls& writes);

  // The tick's pass: no lock wait given (2 s) and no time budget.
  boost::asio::awaitable<Result<void>> SpoolDueAsync(CancelToken cancel) override;
  // A spooled Copilot end stays back while the session's watcher, alive,
  // may still post it itself (60 s after "ended_at").
  bool HeldForWatcher(std::string_view route, std::string_view body) override;
  bool NoteOutcome(std::string_view route, std::string_view body, DrainOutcome outcome) override {
    return span_close_.NoteOutcome(route, body, outcome);
  }

  std::optional<std::string> FileFor(std::string_view session) const;
  bool Save(std::string_view session, const json::JsonObject& record) const;
  std::optional<std::string> ReadText(std::string_view session) const;
  std::vector<std::string> SessionsWithPending() const;
  // The first line of the session's pid file as a number.
  std::optional<int64_t> CurrentWatcherPid(std::string_view session) const;
  Outcome Decide(std::string_view session, std::string_view text) const;
  // Answers how many ends were spooled.
  boost::asio::awaitable<int> SpoolDueAsync(std::optional<std::chrono::nanoseconds> lock_wait,
                                            std::optional<std::chrono::nanoseconds> budget, CancelToken cancel);

  // "<written_at>|<nonce>" for a record with a string nonce, else the text.
  static std::string IdentityOf(std::string_view text);
  // "missing", "unreadable" or "<bytes>:<last write in UTC ticks>".
  static std::string ShapeOf(std::string_view path);

 private:
  const Clock& clock_;
  ConfigRoot root_;
  std::string server_url_;
  CopilotSpanClose& span_close_;
  WatcherPaths watchers_;
  HookSpool hooks_;
};

}  // namespace drav
