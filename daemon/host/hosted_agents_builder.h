#pragma once

// The hosted agents' state and its readings, made before the hub link and
// the orchestrator: the agent table and what admission, the command lane and
// the steering attachments keep of it, the run's epoch, the agents' resume
// entries, the rows' account labels and the readings the hub registration
// and the status report take from them.

#include <memory>

#include "core/base/shared.h"
#include "daemon/config/daemon_config.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/host/account_choice.h"
#include "daemon/host/made_parts.h"
#include "daemon/orchestrator/hosted_agent_state.h"
#include "daemon/orchestrator/reports/hosted_agent_readings.h"
#include "daemon/steering/mod_attachments.h"

namespace drav {

class AgentProcessRecovery;
class AgentResumeLedger;
class ResumeLedger;

struct HostedAgents {
  // The table, the launches in admission, the published lane, the epoch
  // (the configured one, else chosen once here, so the ledger's entries and
  // the command lane name the same run) and the disabled sessions.
  Shared<HostedAgentState> state;
  // The agents' resume entries, kept in the main ledger.
  Shared<AgentResumeLedger> resume_entries;
  Shared<RegistryAccountLabels> account_labels;
  // The steering attachments' tables, which the registry (built after the
  // hub link) keeps.
  Shared<ModAttachmentState> attachment_state;
  Shared<ModLiveAttachments> live_attachments;
  Shared<HostedAgentReadings> readings;
  DRAV_MADE_PARTS(state, resume_entries, account_labels, attachment_state, live_attachments, readings)
};

// Over the main resume ledger and the process recovery, which outlive what
// is made.
HostedAgents BuildHostedAgents(const DaemonConfig& config, DaemonStatusNotifier& notifier,
                               std::shared_ptr<ResumeLedger> resume_ledger, AgentProcessRecovery& recovery);

}  // namespace drav
