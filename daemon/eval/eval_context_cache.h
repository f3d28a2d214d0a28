#pragma once

// What an evaluation run's prepare made, kept by run id for the run's later
// commands: a legacy context, or an evidence setup with the server client
// its scope uses. An entry dies (is retired) on removal, on replacement by
// another prepare of the run, after 30 minutes without use (a lookup finds
// it so, or the sweep every 5 minutes), or when the cache is disposed.
// Retiring fires the entry's cancellation, which ends the evidence phases
// working under its leases and the legacy questions running on it; what
// the entry holds is given back once, when it is retired and its last
// lease has ended, whichever comes last (the scope's hold and the run
// directory, then the client). A leased entry never expires.
//
// Callable from any thread; no entry lock is held while a cancellation
// fires or a setup is given back.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/http/http_handler.h"
#include "core/logging/log.h"
#include "eval/eval_service.h"

namespace drav {

class EvidenceRunSetup;

class EvalContextCache {
 public:
  static constexpr std::chrono::minutes kIdleLimit{30};
  static constexpr std::chrono::minutes kSweepPeriod{5};
  // How long the daemon's stop waits for the evidence setups to be given
  // back: the scope's whole release (10 s) and a few seconds for a phase
  // the stop cancelled to end its lease.
  static constexpr std::chrono::seconds kStopGiveBackWait{15};

  using Legacy = std::shared_ptr<const EvalService::EvalContext>;
  using Evidence = std::shared_ptr<EvidenceRunSetup>;
  using Context = std::variant<Legacy, Evidence>;

  struct Entry;
  struct State;

  // A phase's hold on an evidence setup: the entry is not given back while
  // it lasts. `Cancelled` fires when the run is cancelled, replaced or
  // retired. Ends at Dispose or destruction, once.
  class EvidenceRunLease {
   public:
    EvidenceRunLease(std::shared_ptr<State> state, std::shared_ptr<Entry> entry);
    EvidenceRunLease(EvidenceRunLease&& other) noexcept;
    EvidenceRunLease& operator=(EvidenceRunLease&&) = delete;
    ~EvidenceRunLease();
    EvidenceRunSetup& Setup() const;
    const Evidence& Shared() const;
    CancelToken Cancelled() const;
    void Dispose();

   private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  // Starts the sweep on `clock`. `executor` runs the sweep and the
  // give-backs of evidence setups; `clock` outlives the cache's tasks.
  EvalContextCache(boost::asio::any_io_executor executor, const Clock& clock, Logger logger);
  EvalContextCache(const EvalContextCache&) = delete;
  EvalContextCache& operator=(const EvalContextCache&) = delete;
  ~EvalContextCache();

  // `client`: the evidence prepare's server client, kept until the setup
  // was given back. A context already stored under the run is kept (and
  // touched); any other replaces it.
  void Put(const std::string& run_id, Context context, std::optional<HttpClient> client = std::nullopt);
  // A legacy run's context and its cancellation, fired when the run is
  // cancelled, replaced or retired.
  struct LegacyRun {
    Legacy context;
    CancelToken cancelled;
  };

  // The live legacy context of the run. An evidence entry is touched too,
  // but none is given.
  Legacy Get(const std::string& run_id);
  // Get, with the run's cancellation.
  std::optional<LegacyRun> GetLegacyRun(const std::string& run_id);
  std::optional<EvidenceRunLease> LeaseEvidence(const std::string& run_id);
  void Remove(const std::string& run_id);
  // Only while the run's entry holds that very context.
  void Remove(const std::string& run_id, const Context& context);
  // Retires every entry whose idle time is over (the sweep's pass).
  void Sweep();
  // Stops the sweep and retires every entry; leased ones are given back
  // when their lease ends.
  void Dispose();
  // Dispose, then waits until every evidence setup the cache ever held was
  // given back (its hold released, its run directory gone), at most
  // kStopGiveBackWait on the clock; what is still out then is logged. On
  // the cache's executor.
  boost::asio::awaitable<void> DisposeAsync();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace drav
