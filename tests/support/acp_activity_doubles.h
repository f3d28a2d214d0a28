#pragma once

// What ACP runtime tests give a launch for its activity clock, its pid
// record and its transcript journal: recorders, handed out for every launch.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/shared.h"
#include "daemon/acp/runtime/acp_runtime_factory.h"
#include "daemon/host/null_parts.h"

namespace drav::testing_support {

class RecordingAcpActivity final : public IAcpActivity {
 public:
  void Advance() override { ++advances; }
  void SetLaunchStage(std::string stage) override { stages.push_back(std::move(stage)); }
  void ClearLaunchStage() override { ++clears; }
  void SetTurnInFlight(bool in_flight) override { turns.push_back(in_flight); }

  int advances = 0;
  int clears = 0;
  std::vector<std::string> stages;
  std::vector<bool> turns;
};

class FixedAcpActivitySource final : public IAcpActivitySource {
 public:
  explicit FixedAcpActivitySource(Shared<IAcpActivity> activity = MakeShared<NoAcpActivity>()) : activity_(activity) {}
  Shared<IAcpActivity> ActivityFor(const RuntimeStartContext&) const override { return activity_; }

 private:
  Shared<IAcpActivity> activity_;
};

// Records the pids a launch's reconnects write and counts the clears.
class RecordingAcpPidRecord final : public IAcpPidRecord {
 public:
  Result<void> Record(pid_t pid) override {
    std::lock_guard lock(mutex_);
    pids.push_back(pid);
    return {};
  }
  void Clear() override {
    std::lock_guard lock(mutex_);
    ++clears;
  }
  std::vector<pid_t> Pids() const {
    std::lock_guard lock(mutex_);
    return pids;
  }

  std::vector<pid_t> pids;
  int clears = 0;

 private:
  mutable std::mutex mutex_;
};

class FixedAcpPidRecordSource final : public IAcpPidRecordSource {
 public:
  explicit FixedAcpPidRecordSource(Shared<IAcpPidRecord> record = MakeShared<UnwiredAcpPidRecord>())
      : record_(record) {}
  Shared<IAcpPidRecord> PidRecordFor(const RuntimeStartContext&) const override { return record_; }

 private:
  Shared<IAcpPidRecord> record_;
};

// Journals every launch into `envelopes` (none when `journaled` is false),
// or fails every open with `failure`.
class ScriptedAcpJournals final : public IAcpTranscriptJournals {
  class Kinds final : public IAcpJournalRecorder {
   public:
    explicit Kinds(std::vector<std::string>& kinds) : kinds_(kinds) {}
    void Record(const AcpEventEnvelope& envelope) override { kinds_.push_back(envelope.kind); }

   private:
    std::vector<std::string>& kinds_;
  };

 public:
  boost::asio::awaitable<Result<Recorder>> OpenAsync(const RuntimeStartContext&, std::string cwd,
                                                     std::optional<std::string> model) override {
    opened.emplace_back(std::move(cwd), std::move(model));
    if (failure) co_return *failure;
    if (!journaled) co_return Recorder();
    co_return Recorder(std::make_shared<Kinds>(envelopes));
  }

  bool journaled = false;
  std::optional<Error> failure;
  std::vector<std::pair<std::string, std::optional<std::string>>> opened;
  std::vector<std::string> envelopes;
};

// A spawner over a test's function of (executor, context).
template <typename SpawnFn>
std::shared_ptr<IAcpProcessSpawner> SpawnerOf(SpawnFn spawn) {
  class Spawner final : public IAcpProcessSpawner {
   public:
    explicit Spawner(SpawnFn spawn) : spawn_(std::move(spawn)) {}
    Result<std::unique_ptr<AcpChildProcess>> Spawn(const boost::asio::any_io_executor& executor,
                                                   const RuntimeStartContext& context) override {
      return spawn_(executor, context);
    }

   private:
    SpawnFn spawn_;
  };
  return std::make_shared<Spawner>(std::move(spawn));
}

// A runtime constructor over a test's function of the constructor's
// arguments.
template <typename ConstructFn>
Shared<IAcpRuntimeConstructor> RuntimeConstructorOf(ConstructFn construct) {
  class Constructor final : public IAcpRuntimeConstructor {
   public:
    explicit Constructor(ConstructFn construct) : construct_(std::move(construct)) {}
    std::shared_ptr<IAcpLaunchedRuntime> Construct(boost::asio::any_io_executor executor,
                                                   std::unique_ptr<AcpChildProcess> child,
                                                   std::unique_ptr<AcpConnection> connection,
                                                   const AcpVendorDescriptor& descriptor,
                                                   AcpHostedRuntimeOptions options, const Clock& clock) override {
      return construct_(std::move(executor), std::move(child), std::move(connection), descriptor, std::move(options),
                        clock);
    }

   private:
    ConstructFn construct_;
  };
  return MakeShared<Constructor>(std::move(construct));
}

// Keeps every envelope a runtime journals.
class EnvelopeJournal final : public IAcpJournalRecorder {
 public:
  explicit EnvelopeJournal(std::vector<AcpEventEnvelope>& envelopes) : envelopes_(envelopes) {}
  void Record(const AcpEventEnvelope& envelope) override { envelopes_.push_back(envelope); }

 private:
  std::vector<AcpEventEnvelope>& envelopes_;
};

}  // namespace drav::testing_support
