#include "daemon/host/hosted_agents_builder.h"

#include "core/fs/secure_random.h"
#include "core/harness/hosted_agent.h"
#include "core/resume/resume_ledger.h"
#include "daemon/orchestrator/agent_process_recovery.h"
#include "daemon/orchestrator/resume/agent_resume_ledger.h"

namespace drav {

HostedAgents BuildHostedAgents(const DaemonConfig& config, DaemonStatusNotifier& notifier,
                               std::shared_ptr<ResumeLedger> resume_ledger, AgentProcessRecovery& recovery) {
  std::string epoch = config.hub.daemon_epoch ? *config.hub.daemon_epoch : RandomHex(32);
  Shared<AgentResumeLedger> resume_entries =
      MakeShared<AgentResumeLedger>(std::move(resume_ledger), SystemClock(),
                                    LedgerWriter{.daemon_id = HostedAgent::DaemonId(config.hub.name),
                                                 .instance_id = config.hub.instance_id,
                                                 .run_epoch = epoch},
                                    LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentOrchestrator"));
  Shared<HostedAgentState> state = MakeShared<HostedAgentState>(MakeShared<AgentTable>(notifier), std::move(epoch),
                                                                config.paths.config_root->Directory());
  Shared<RegistryAccountLabels> account_labels = MakeShared<RegistryAccountLabels>(config.paths.accounts);
  Shared<ModAttachmentState> attachment_state = MakeShared<ModAttachmentState>();
  Shared<ModLiveAttachments> live_attachments = MakeShared<ModLiveAttachments>(attachment_state);
  Shared<HostedAgentReadings> readings = MakeShared<HostedAgentReadings>(
      *state,
      HostedAgentReadingParts{
          .attached_sessions = *live_attachments, .account_labels = *account_labels, .resume_ledger = *resume_entries},
      recovery);
  return HostedAgents{.state = state,
                      .resume_entries = resume_entries,
                      .account_labels = account_labels,
                      .attachment_state = attachment_state,
                      .live_attachments = live_attachments,
                      .readings = readings};
}

}  // namespace drav
