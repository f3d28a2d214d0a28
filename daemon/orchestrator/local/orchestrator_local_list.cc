// The agent list, the status rows and the per-agent session and command
// queries of local control.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <set>

#include "core/recording/session_ids.h"
#include "daemon/control/control_connection.h"
#include "daemon/hub/hub_reports.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/launch/launch_admission.h"
#include "daemon/orchestrator/launch_checks.h"
#include "daemon/orchestrator/local/local_agent_control.h"
#include "daemon/orchestrator/local/local_agent_facts.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

namespace asio = boost::asio;

namespace {

json::UtcDateTime LocalListUtc(std::chrono::system_clock::time_point time) {
  return json::UtcDateTime::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

std::optional<std::string> LocalListNonBlank(const std::optional<std::string>& value) {
  if (!value || value->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return value;
}

}  // namespace

LocalAgentControl::LocalAgentControl(OrchestratorLocalParts orchestrator, ConfigRoot config_root,
                                     AgentProcessRecovery& recovery, Shared<ITitleServerPort> titles,
                                     Shared<ITitleRenames> renames, Shared<IOwnerInput> input,
                                     WorktreeManager& worktrees, LocalControlParts parts, Logger logger)
    : orchestrator_(std::move(orchestrator)),
      config_root_(std::move(config_root)),
      titles_(std::move(titles)),
      renames_(std::move(renames)),
      input_(std::move(input)),
      worktrees_(worktrees),
      parts_(std::move(parts)),
      logger_(std::move(logger)),
      attach_(orchestrator_.executor, orchestrator_.shutdown, orchestrator_.table, orchestrator_.terminal_mirrors,
              *parts_.hub, logger_),
      sources_(orchestrator_.table, orchestrator_.terminal_mirrors, config_root_, *parts_.recorder, *parts_.sources,
               parts_.server_url, logger_),
      stops_(orchestrator_.shutdown, orchestrator_.table, orchestrator_.admission, orchestrator_.run_end,
             orchestrator_.attached_sessions, recovery, *parts_.ledger_agents) {}

std::string LocalAgentControl::ListText(std::string_view options) const {
  const bool state = options == "title+state";
  const bool title = state || options == "title";
  std::string text;
  // The live rows are the table's, in its order; the ledger-only rows
  // follow them with the state cell only. Attached sessions come with their
  // own owner.
  for (const AgentPtr& agent : orchestrator_.table.Agents()) {
    if (!text.empty()) text += '\n';
    text += agent->id + '\t' + agent->status + '\t' + local_agent::Cell(agent->repo_path) + '\t' + local_agent::KindText(agent->kind) + '\t' +
            local_agent::Cell(agent->flow_run_id) + '\t' + local_agent::Cell(agent->flow_role);
    if (title) text += '\t' + local_agent::Cell(agent->resolved_title ? *agent->resolved_title : agent->Title());
    if (state) text += parts_.ledger_agents->IsResuming(agent->id) ? "\tresuming" : "\trunning";
  }
  if (!state) return text;
  for (const LedgerOnlyAgent& row : parts_.ledger_agents->LedgerOnlyAgents()) {
    const ResumeLedgerEntry& entry = row.entry;
    const ResumeLaunchDescriptor launch = entry.launch.value_or(ResumeLaunchDescriptor{});
    if (!text.empty()) text += '\n';
    text += entry.agent_id + '\t' + row.status + '\t' + local_agent::Cell(launch.repo_path) + '\t' +
            local_agent::KindText(entry.participant ? entry.participant->kind : LaunchKind::kDefault) + '\t' +
            local_agent::Cell(launch.flow_run_id) + '\t' + local_agent::Cell(launch.flow_role) + '\t' + local_agent::Cell(launch.title) + '\t' + row.state;
  }
  return text;
}

asio::awaitable<void> LocalAgentControl::HandleListAsync(std::string options,
                                                         std::shared_ptr<ControlConnection> connection,
                                                         CancelToken token) {
  (void)token;
  co_await connection->Write(LocalFrame::Text(FrameType::kAgentList, ListText(options)));
}

AgentStatusDto LocalAgentControl::LiveStatusRow(AgentInstance& agent) const {
  const bool running = agent.status == agent_status::kRunning;
  const AgentActivityClock* clock = agent.activity_clock.get();
  AgentStatusDto row;
  row.id = agent.id;
  row.kind = local_agent::KindText(agent.kind);
  row.vendor = agent.vendor;
  row.repo_path = agent.repo_path;
  row.status = agent.status;
  row.flow_run_id = agent.flow_run_id;
  row.flow_role = agent.flow_role;
  row.requester = agent.requester_user_id;
  row.created_at = LocalListUtc(agent.created_at);
  row.model = LocalListNonBlank(agent.model);
  row.requester_display = agent.requester_display;
  row.has_terminal = agent.HasTerminal();
  row.title = agent.resolved_title ? *agent.resolved_title : agent.Title();
  row.transcript_path = agent.transcript_path;
  if (agent.worktree) {
    const AgentCheckout checkout =
        AgentCheckout::Resolve(agent.worktree->source_repo.value_or(agent.repo_path), agent.worktree->snapshot_root,
                               agent.worktree->path, agent.work, agent.borrowed_snapshot_source.has_value());
    row.worktree_path = checkout.worktree;
    row.work_location = checkout.borrowed_from ? "borrowed" : "owned";
    row.borrowed_from = checkout.borrowed_from;
    row.branch = LocalListNonBlank(agent.worktree->branch);
  }
  row.session_id = local_agent::SessionOf(agent);
  row.awaiting_input = running && clock && clock->AwaitingInput();
  row.transcript_format = local_agent::TranscriptFormatOf(agent);
  if (clock) {
    if (std::optional<int> subagents = clock->LiveSubagents()) row.live_subagents = running ? *subagents : 0;
    if (running) {
      if (std::optional<std::chrono::milliseconds> working = clock->WorkingFor()) {
        row.working_since = LocalListUtc(orchestrator_.clock.UtcNow() - *working);
      }
    }
  }
  if (running) {
    row.usage_limit = agent.screen_notes.usage_limit;
    row.terminal_dialog = agent.screen_notes.terminal_dialog;
  }
  row.turn_attested = running && clock && clock->TurnAttested();
  row.is_private = agent.is_private;
  row.launch_prompt_unconfirmed = running && agent.runtime->LaunchPromptUnconfirmed();
  return row;
}

std::vector<AgentStatusDto> LocalAgentControl::SnapshotAgentsForStatus() const {
  std::vector<AgentPtr> agents = orchestrator_.table.Agents();
  std::sort(agents.begin(), agents.end(), [](const AgentPtr& a, const AgentPtr& b) {
    return a->created_at != b->created_at ? a->created_at < b->created_at : a->id < b->id;
  });
  std::vector<AgentStatusDto> rows;
  rows.reserve(agents.size());
  for (const AgentPtr& agent : agents) rows.push_back(LiveStatusRow(*agent));
  return rows;
}

std::vector<PendingLaunchDto> LocalAgentControl::SnapshotPendingForStatus() const {
  std::vector<PendingLaunch> launches = orchestrator_.admission.PendingLaunches();
  std::erase_if(launches,
                [this](const PendingLaunch& launch) { return orchestrator_.table.Find(launch.id) != nullptr; });
  std::sort(launches.begin(), launches.end(), [](const PendingLaunch& a, const PendingLaunch& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  std::vector<PendingLaunchDto> rows;
  rows.reserve(launches.size());
  for (const PendingLaunch& launch : launches) {
    rows.push_back(PendingLaunchDto{.id = launch.id,
                                    .vendor = launch.vendor.value_or(""),
                                    .repo_path = launch.repo_path,
                                    .title = launch.title,
                                    .created_at = LocalListUtc(launch.created_at),
                                    .stage = launch.activity_clock ? launch.activity_clock->LaunchStage() : std::nullopt,
                                    .kind = local_agent::KindText(launch.kind)});
  }
  return rows;
}

bool LocalAgentControl::BusyForStatus() const {
  if (parts_.fence->InFlight() > 0) return true;
  if (!orchestrator_.admission.PendingLaunches().empty()) return true;
  return orchestrator_.table.ActiveCount() > 0;
}

bool LocalAgentControl::AgentSessionSettled(const std::string& agent_id) const {
  AgentPtr agent = orchestrator_.table.Find(agent_id);
  if (!agent) return !orchestrator_.admission.HasPendingLaunch(agent_id);
  if (!agent->transcript_source) return true;
  if (agent->TranscriptBound().has_value()) return true;
  return !IsActiveStatus(agent->status);
}

std::optional<std::string> LocalAgentControl::HeldSessionOf(const std::string& agent_id) const {
  AgentPtr agent = orchestrator_.table.Find(agent_id);
  if (!agent) return std::nullopt;
  if (agent->transcript_source && agent->TranscriptBound() != true) {
    return std::nullopt;
  }
  return local_agent::SessionOf(*agent);
}

asio::awaitable<void> LocalAgentControl::HandleAgentSessionAsync(std::string agent_id,
                                                                 std::shared_ptr<ControlConnection> connection,
                                                                 CancelToken token) {
  const Clock& clock = orchestrator_.clock;
  const Clock::SteadyTime start = clock.SteadyNow();
  while (!AgentSessionSettled(agent_id) && clock.SteadyNow() - start < kSessionWait) {
    if (!co_await clock.Wait(kSessionPoll, token)) co_return;
  }
  co_await connection->Write(LocalFrame::AgentSessionReply(HeldSessionOf(agent_id)));
}

asio::awaitable<void> LocalAgentControl::HandleAgentCommandsAsync(std::string agent_id,
                                                                  std::shared_ptr<ControlConnection> connection,
                                                                  CancelToken token) {
  (void)token;
  std::string text = "[";
  if (AgentPtr agent = orchestrator_.table.Find(agent_id); agent && agent->commands) {
    bool first = true;
    for (const HostedAgentCommand& command : *agent->commands) {
      Result<std::string> item = json::Write(command, json::ControlSocketOptions());
      if (!item) continue;
      if (!first) text += ',';
      text += *item;
      first = false;
    }
  }
  text += ']';
  co_await connection->Write(LocalFrame::Text(FrameType::kAgentCommandsReply, std::move(text)));
}

}  // namespace drav
