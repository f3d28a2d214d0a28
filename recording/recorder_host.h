#pragma once

// The live recorders of one daemon: at most one per recorded source, found
// by the source's key. Each source runs in attempts of one recorder each: a
// recorder quiet for 50 s while the recording hub is connected is superseded
// by a fresh one, a failed one is replaced after 1, 2, 4, 8, 16, then 30 s,
// a stop ends with one final drain, and an abandoned source or a lost claim
// ends with none. Loop-only; the runs live in the host's task scope.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/spawn.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/recording/recorder_claims.h"
#include "recording/recorder_attempt.h"
#include "recording/recorder_beats.h"
#include "recording/recorder_transport.h"
#include "recording/recording_source.h"
#include "recording/row_stamper.h"

namespace drav {

class TranscriptRecorder;

// One attempt's context and the objects behind it, kept alive together.
struct OwnedRecorderContext {
  RecorderContext context;
  std::shared_ptr<void> owned;
};

// What the host asks of its owner, the daemon's recording service.
class IRecorderHostOwner {
 public:
  virtual ~IRecorderHostOwner() = default;
  // The context of one attempt; `attempt_beat` is the attempt's own beat.
  virtual OwnedRecorderContext ContextFor(const RecordingSource& source, RecorderBeat& attempt_beat) = 0;
  // The stamper of the source's rows; none when they go unstamped (the
  // source has no input log).
  virtual std::optional<Shared<IRowStamper>> StamperFor(const RecordingSource& source) = 0;
  // How each attempt ended.
  virtual void OnAttemptEnded(const RecorderAttemptEnded& ended) = 0;
  // Whether the source's claim is kept fresh while the recording hub is down.
  virtual bool KeepsClaimOffline(const RecordingSource& source) = 0;
};

class RecorderHost final : private IRecorderTransportEvents {
 public:
  static constexpr std::chrono::seconds kSilenceBound{50};
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kLongestDelay{30};
  static constexpr std::chrono::seconds kLongLived{30};
  static constexpr std::chrono::seconds kDetachBound{5};
  static constexpr std::chrono::seconds kLongestGrace{2};
  static constexpr std::chrono::seconds kBeatSlice{5};

  // Every reference outlives the host; `claims` may be null.
  RecorderHost(IRecorderTransport& transport, IRecorderHostOwner& owner, const Clock& time,
               const RecorderClaims* claims, boost::asio::any_io_executor executor);
  ~RecorderHost() override;
  RecorderHost(const RecorderHost&) = delete;
  RecorderHost& operator=(const RecorderHost&) = delete;

  // False when the key is held or the host is stopping. A failure building
  // the first recorder is thrown after the entry was removed again.
  bool TryAdd(const RecordingSource& source);
  std::vector<std::string> ActiveKeys() const;
  // Asks the source's run to stop and waits until its entry is removed.
  boost::asio::awaitable<Result<void>> FinishAsync(std::string key, CancelToken cancel, bool stop_requested);
  // Gives the source up: no final drain, no import marker.
  Completion<Done> AbandonAsync(const std::string& key);
  // Stops every source within `bound`, cutting final drains at the grace.
  boost::asio::awaitable<void> StopAllAsync(std::chrono::nanoseconds bound, CancelToken cancel);
  // Ends the task scope of the runs (after StopAllAsync).
  boost::asio::awaitable<void> CloseAsync();

 private:
  struct Entry;
  struct Attempt;
  class AttemptOwner;
  class ClaimBeat;
  struct Operation;

  void OnStopRequested(const std::string& key, const std::string& reason) override;
  boost::asio::awaitable<void> StopEntriesAsync(std::vector<std::shared_ptr<Entry>> snapshot,
                                                std::chrono::nanoseconds bound, CancelToken cancel);
  void OnReconnected() override {}

  // A new attempt at the entry's source, its context asked of the owner (the
  // first attempt's is kept as the entry's).
  std::shared_ptr<Attempt> Create(const std::shared_ptr<Entry>& entry);
  std::shared_ptr<Operation> Start(std::string name, boost::asio::awaitable<Result<void>> task);
  boost::asio::awaitable<void> RunAsync(std::shared_ptr<Entry> entry, std::shared_ptr<Attempt> attempt);
  // How one attempt ended: `last` when the source's run ends with it, then
  // whether it had connected, how long it ran and whether the source stops.
  struct AttemptEnd {
    bool last = false;
    bool connected = false;
    bool stopping = false;
    std::chrono::nanoseconds ran{0};
  };
  // Runs the attempt, reports its end and disposes of its recorder; drops
  // `attempt` unless the run ends with it.
  boost::asio::awaitable<AttemptEnd> RunAttemptAsync(const std::shared_ptr<Entry>& entry,
                                                     std::shared_ptr<Attempt>& attempt, Clock::SteadyTime started);
  // The next attempt at the entry's source; none, reported, when it cannot
  // be prepared.
  void CreateNextAttempt(const std::shared_ptr<Entry>& entry, std::shared_ptr<Attempt>& attempt);
  boost::asio::awaitable<bool> EndsBeatingAsync(const Operation& operation, const Attempt& attempt,
                                                const Entry& entry);
  boost::asio::awaitable<std::optional<Error>> FinishRecorderAsync(std::shared_ptr<Entry> entry,
                                                                   std::shared_ptr<Attempt> attempt);
  boost::asio::awaitable<void> DrainOnceAsync(std::shared_ptr<Entry> entry);
  Error Supersede(const Entry& entry, const std::shared_ptr<Attempt>& attempt,
                  const std::shared_ptr<Operation>& operation, const std::string& reason);
  Error GiveUpDrain(const std::shared_ptr<Entry>& entry, const std::shared_ptr<Attempt>& attempt,
                    const std::shared_ptr<Operation>& operation);
  void ReportAttempt(const Entry& entry, const std::shared_ptr<Attempt>& attempt, bool source_ended,
                     std::optional<Error> failure, bool superseded);
  boost::asio::awaitable<bool> DelayWithBeatsAsync(std::chrono::nanoseconds delay, const Entry& entry);
  void Remove(const std::shared_ptr<Entry>& entry);
  void MarkNeedsImport(const Entry& entry, const std::string& reason);
  boost::asio::awaitable<bool> DetachAsync(RecordingSource source, const OwnedRecorderContext* context,
                                           bool only_when_gone);
  boost::asio::awaitable<void> DetachOnceLandedAsync(RecordingSource source, Completion<int32_t> connect);
  boost::asio::awaitable<bool> EndsWithinAsync(std::vector<Completion<Done>> operations,
                                               std::chrono::nanoseconds bound, CancelToken cancel);
  // A line of the entry's source, when it still has its context.
  template <typename... Args>
  void Log(const Entry& entry, const LogMessage& message, const Args&... args) const {
    if (RecorderLog* log = LogOf(entry)) GuardedRecorderLog(log).Log(message, args...);
  }
  static RecorderLog* LogOf(const Entry& entry);
  bool StillHeld(const std::string& key) const;

  IRecorderTransport& transport_;
  IRecorderHostOwner& owner_;
  const Clock& time_;
  const RecorderClaims* claims_;
  boost::asio::any_io_executor executor_;
  TaskScope runs_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  bool stopping_all_ = false;
};

}  // namespace drav
