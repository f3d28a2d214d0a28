#pragma once

// What the orphan reaper is told, at start-up and on every sweep, of the
// agents the previous daemon left in the resume ledger: whether an agent of
// an earlier run is a flow participant this run will resume (the server is
// then not told that it ended with its flow), and whether the previous run
// stopped the agent to be resumed (so its exited process is no surprise).
// It reads the ledger's files itself: the reaper runs before the ledger is
// sorted. Blocking file reads; the reaper calls it off the loop.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/clock.h"
#include "core/logging/log.h"
#include "core/resume/resume_ledger.h"
#include "daemon/orchestrator/agent_process_recovery.h"

namespace drav {

struct ParticipantResumeSettings {
  bool auto_resume = true;
  // The instance id of the daemon that ran before this one, when known: a
  // participant comes back only from that daemon's shutdown.
  std::optional<std::string> prior_instance_id;
  // This daemon's short id: an entry another daemon wrote is not resumed.
  std::string daemon_id;
};

class ParticipantResumes final : public IResumePlans {
 public:
  ParticipantResumes(std::shared_ptr<const ResumeLedger> ledger, const Clock& clock,
                     ParticipantResumeSettings settings, Logger logger);

  // The participant's stored entry passes every rule of the start-up sort.
  bool Resuming(std::string_view agent_id) const override;
  // The agent's entry (main ledger or participants') was marked for resume.
  bool StoppedForResume(std::string_view agent_id) const override;

 private:
  std::optional<ResumeLedgerEntry> Read(const ResumeLedgerStore& store, std::string_view agent_id) const;

  std::shared_ptr<const ResumeLedger> ledger_;
  const Clock& clock_;
  ParticipantResumeSettings settings_;
  Logger logger_;
};

}  // namespace drav
