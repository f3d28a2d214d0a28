#pragma once

// The bookkeeping of launches in flight: the cancellable launches a local
// stop finds by agent id, the admitted-launch count the restart coordinator
// reads (through LaunchHold), and the pending launches shown in the status.
// Loop-only; the launch flags are atomic exchanges so that a stop's Abandon
// and the dispatch's own finish race safely and exactly one side wins.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/cancellation.h"
#include "core/async/completion.h"
#include "core/contracts/launch_command_records.h"
#include "daemon/hub/command_lane.h"

namespace drav {

class AgentInstance;
class AgentActivityClock;
struct ResolvedAccount;

class CancellableLaunch;

// The launches in flight by agent id.
using CancellableLaunchMap = std::map<std::string, std::vector<std::shared_ptr<CancellableLaunch>>>;

class CancellableLaunch {
 public:
  // Listed in `table` under `agent_id` until disposed; the table is held
  // weakly, since it may go before a launch it lent out is disposed.
  CancellableLaunch(boost::asio::any_io_executor executor, LaunchKind kind, std::weak_ptr<CancellableLaunchMap> table,
                    std::string agent_id);
  CancellableLaunch(const CancellableLaunch&) = delete;
  CancellableLaunch& operator=(const CancellableLaunch&) = delete;

  LaunchKind kind() const { return kind_; }
  CancelToken Token() const { return cancellation_.Token(); }
  bool IsCancelled() const { return cancellation_.IsCancelled(); }
  // After disposal this does nothing.
  void Cancel();
  // True unless already cancelled.
  bool TryStart();
  bool Started() const { return started_.load() != 0; }
  // True only for the caller that set the finished flag.
  bool Abandon();
  // The dispatch's own finish: true when it, not a stop, set the flag.
  bool TryFinish() { return Abandon(); }
  // Unregisters, finishes and settles; later calls do nothing.
  void Dispose();
  // Completed once disposed.
  const Completion<Done>& Settled() const { return settled_; }

  // The agent the launch produced, set by the pipeline's callback.
  std::shared_ptr<AgentInstance> agent;

 private:
  LaunchKind kind_;
  CancelSource cancellation_;
  Completion<Done> settled_;
  std::weak_ptr<CancellableLaunchMap> table_;
  std::string agent_id_;
  std::atomic<int32_t> started_{0};
  std::atomic<int32_t> finished_{0};
  std::atomic<bool> disposed_{false};
};

// Several launches of one agent id may be in flight; each id's list keeps
// arrival order and is removed when it empties.
class CancellableLaunchTable {
 public:
  explicit CancellableLaunchTable(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  std::shared_ptr<CancellableLaunch> Track(const std::string& agent_id, LaunchKind kind);
  std::vector<std::shared_ptr<CancellableLaunch>> For(const std::string& agent_id) const;
  // Agent ids with launches in flight.
  size_t Size() const { return launches_->size(); }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<CancellableLaunchMap> launches_ = std::make_shared<CancellableLaunchMap>();
};

// One admitted launch in the admitted-launch count; released once. A launch
// that runs on the command lane holds its seat there too, which it leaves
// once its program is starting (none: it runs on no lane).
class LaunchHold {
 public:
  explicit LaunchHold(std::shared_ptr<std::atomic<int32_t>> count, std::optional<LaneSeat> seat = std::nullopt)
      : count_(std::move(count)), seat_(std::move(seat)) {
    count_->fetch_add(1);
  }
  LaunchHold(const LaunchHold&) = delete;
  LaunchHold& operator=(const LaunchHold&) = delete;
  ~LaunchHold() { Dispose(); }
  void Dispose() {
    if (!released_.exchange(true)) count_->fetch_sub(1);
  }
  void LeaveLane() const {
    if (seat_) seat_->Leave();
  }

 private:
  std::shared_ptr<std::atomic<int32_t>> count_;
  std::optional<LaneSeat> seat_;
  std::atomic<bool> released_{false};
};

// A launch the pipeline has started to prepare, shown in the status until
// its agent is in the table or the launch ended.
struct PendingLaunch {
  std::string id;
  LaunchKind kind = LaunchKind::kDefault;
  std::chrono::system_clock::time_point created_at{};
  std::optional<std::string> flow_run_id;
  std::optional<std::string> flow_role;
  std::shared_ptr<AgentActivityClock> activity_clock;
  std::optional<std::string> vendor;
  std::optional<std::string> repo_path;
  std::optional<std::string> title;
  std::shared_ptr<const ResolvedAccount> account;
};

}  // namespace drav
