// Recording sources handed over by hooks through the command-line tool: a
// hosted agent's moved-to session or subagent, a session the person runs in
// their own terminal, and finishing or disabling a session's recording.
// Refusals are answers; their reasons go only to the log.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "core/base/ascii_text.h"
#include "core/contracts/vendor_facts.h"
#include "core/fs/path_safety.h"
#include "core/harness/disabled_sessions.h"
#include "core/recording/session_ids.h"
#include "daemon/control/control_connection.h"
#include "daemon/hub/hub_reports.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/local/local_agent_facts.h"
#include "daemon/orchestrator/local/local_recording_sources.h"
#include "daemon/orchestrator/local/terminal_recording_vendors.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"

namespace drav {

namespace asio = boost::asio;

namespace {

inline constexpr LogMessage kLogHandedSourceRefused{
    13108, LogLevel::kWarning, "LogHandedSourceRefused",
    "Agent {AgentId} handed over {TranscriptPath}, which this daemon won't record: {Refusal}"};
inline constexpr LogMessage kLogTerminalSourceRefused{
    13109, LogLevel::kInformation, "LogTerminalSourceRefused",
    "A terminal hook handed over {Key}, which this daemon won't record: {Refusal}"};
inline constexpr LogMessage kLogSourceNotRecorded{
    13188, LogLevel::kInformation, "LogSourceNotRecorded",
    "A hook handed over {Key}, which this daemon won't record: {Refusal}"};
inline constexpr LogMessage kLogDisableMarkFailed{
    13110, LogLevel::kWarning, "LogDisableMarkFailed",
    "Disable: session {SessionId} could not be marked where this daemon reads it"};

std::string SourcesKey(const RecordedSource& source) {
  return source.session_id + (source.subagent_id ? "/" + *source.subagent_id : std::string());
}

}  // namespace

LocalRecordingSources::LocalRecordingSources(AgentTable& table, ITerminalMirrors& mirrors, ConfigRoot config_root,
                                             ILocalSourceRecorder& recorder, const IHandedSourceChecks& sources,
                                             std::string server_url, Logger logger)
    : table_(table),
      mirrors_(mirrors),
      config_root_(std::move(config_root)),
      recorder_(recorder),
      sources_(sources),
      server_url_(std::move(server_url)),
      logger_(std::move(logger)) {}

bool LocalRecordingSources::IsSessionOf(const AgentInstance& agent, const std::string& session) {
  for (const std::optional<std::string>* id : {&agent.session_id, &agent.vendor_session, &agent.resumed_session_id}) {
    if (SessionIds::Canonical(*id) == session) return true;
  }
  return false;
}

std::optional<std::string> LocalRecordingSources::RefusalOf(const AgentInstance& agent, const RecordSourceDto& request,
                                                        const std::string& session,
                                                        const LocatedTranscript& located) const {
  for (const std::shared_ptr<AgentInstance>& other : table_.Agents()) {
    if (other->id != agent.id && IsSessionOf(*other, session)) return "that session is another agent's";
  }
  if (!IsSessionOf(agent, session)) {
    std::vector<std::string> candidates;
    const std::optional<std::string> worktree = local_agent::WorktreePathOf(agent);
    const std::string checkout = worktree.value_or(agent.repo_path);
    candidates.push_back(sources_.ProjectOf(checkout));
    if (Result<std::string> resolved = CanonicalPath::TryResolve(checkout)) {
      candidates.push_back(sources_.ProjectOf(*resolved));
    }
    if (agent.transcript_path) {
      candidates.push_back(std::filesystem::path(*agent.transcript_path).parent_path().string());
    }
    bool in_project = false;
    for (const std::string& candidate : candidates) {
      Result<std::string> resolved = CanonicalPath::TryResolve(candidate);
      if (resolved && EqualsIgnoreAsciiCase(*resolved, located.project_directory)) in_project = true;
    }
    if (!in_project) return "that session is neither the agent's nor in its project";
  }
  if (request.cwd && !request.cwd->empty()) {
    const std::optional<std::string> worktree = local_agent::WorktreePathOf(agent);
    const bool within = (worktree && CanonicalPath::IsWithin(*request.cwd, *worktree)) ||
                        (!agent.repo_path.empty() && CanonicalPath::IsWithin(*request.cwd, agent.repo_path));
    if (!within) return "its working directory is outside the agent's checkout";
  }
  return std::nullopt;
}

std::string LocalRecordingSources::Disown(const AgentInstance& agent, const RecordSourceDto& request,
                                      std::string_view refusal) {
  logger_.Log(kLogHandedSourceRefused, agent.id, request.transcript_path.value_or(""), refusal);
  return std::string(RecordingIpc::kNotTheAgents);
}

std::string LocalRecordingSources::RefuseWhileOff(const RecordedSource& source) {
  // A hook asks again on every turn; the first refusal of a source says why.
  if (refused_while_off_.insert(SourcesKey(source)).second) {
    logger_.Log(kLogSourceNotRecorded, SourcesKey(source), recorder_.OffReason());
  }
  return std::string(RecordingIpc::kRefused);
}

asio::awaitable<std::string> LocalRecordingSources::RecordHandedSourceAsync(std::optional<RecordSourceDto> request,
                                                                        CancelToken token) {
  const std::string refused(RecordingIpc::kRefused);
  ILocalSourceRecorder& recorder = recorder_;
  const std::optional<TerminalRecordingVendor> known = request ? TerminalRecordingVendors::Of(request->vendor) : std::nullopt;
  if (!known || !known->hands_over_transcript) co_return refused;
  std::optional<std::string> session = SessionIds::Canonical(request->session_id);
  if (!session) co_return refused;
  RecordedSource source{.agent_id = request->agent_id.value_or(""),
                        .session_id = *session,
                        .subagent_id = SessionIds::Canonical(request->subagent_id),
                        .transcript_path = request->transcript_path.value_or(""),
                        .vendor = std::string(HarnessNames::VendorId(known->harness)),
                        .cwd = request->cwd,
                        .process = std::nullopt,
                        .skip_title = request->skip_title,
                        .drained = false};
  std::shared_ptr<AgentInstance> agent = request->agent_id ? table_.Find(*request->agent_id) : nullptr;
  if (recorder.Holds(source)) {
    if (agent) agent->moved_to[*session] = 0;
    co_return std::string(RecordingIpc::kRecording);
  }
  if (recorder.Undecided()) co_return std::string(RecordingIpc::kNotYet);
  if (!recorder.Enabled()) co_return RefuseWhileOff(source);
  if (!agent || agent->is_private || !TerminalRecordingVendors::HandsOverTranscript(agent->vendor) || agent->IsCleanupStarted()) {
    co_return refused;
  }

  std::optional<LocatedTranscript> located;
  if (request->transcript_path) {
    std::optional<std::string_view> subagent;
    if (source.subagent_id) subagent = *source.subagent_id;
    located = sources_.Locate(*request->transcript_path, *session, subagent, sources_.ProjectsFor(*agent));
  }
  if (!located) {
    co_return Disown(*agent, *request, "it is not a transcript of that session under the agent's Claude projects");
  }
  if (std::optional<std::string> refusal = RefusalOf(*agent, *request, *session, *located)) {
    co_return Disown(*agent, *request, *refusal);
  }
  source.transcript_path = located->path;
  if (co_await recorder.TryRecordAsync(source, token)) {
    agent->moved_to[*session] = 0;
    co_return std::string(RecordingIpc::kRecording);
  }
  co_return refused;
}

asio::awaitable<std::string> LocalRecordingSources::RecordTerminalSourceAsync(
    std::optional<RecordTerminalSourceDto> request, CancelToken token) {
  const std::string refused(RecordingIpc::kRefused);
  ILocalSourceRecorder& recorder = recorder_;
  if (!request || !request->IsComplete()) co_return refused;
  const std::optional<TerminalRecordingVendor> vendor = TerminalRecordingVendors::Of(request->vendor);
  if (!vendor) co_return refused;
  std::optional<std::string> session = SessionIds::Canonical(request->session_id);
  if (!session) co_return refused;
  const ProcessIncarnation process{.pid = request->process_id, .start_token = *request->process_token};
  RecordedSource source{.agent_id = "",
                        .session_id = *session,
                        .subagent_id = SessionIds::Canonical(request->subagent_id),
                        .transcript_path = *request->transcript_path,
                        .vendor = std::string(HarnessNames::VendorId(vendor->harness)),
                        .cwd = request->cwd,
                        .process = process,
                        .skip_title = request->skip_title,
                        .drained = false};
  auto refuse = [&](std::string_view refusal) {
    logger_.Log(kLogTerminalSourceRefused, SourcesKey(source), refusal);
    return refused;
  };
  if (std::optional<std::string> refusal = sources_.TerminalRefusal(*request)) co_return refuse(*refusal);
  if (recorder.Holds(source)) {
    if (recorder.HoldsFresh(source)) co_return std::string(RecordingIpc::kRecording);
    co_return refuse("its claim here has gone stale, so a watcher takes it");
  }
  if (recorder.Undecided()) co_return std::string(RecordingIpc::kNotYet);
  if (!recorder.Enabled()) co_return RefuseWhileOff(source);
  std::optional<LocatedTranscript> located;
  if (vendor->hands_over_transcript) {
    std::optional<std::string_view> subagent;
    if (source.subagent_id) subagent = *source.subagent_id;
    located = sources_.Locate(*request->transcript_path, *session, subagent,
                              sources_.ProjectsOfHome(*request->claude_home));
  } else if (!source.subagent_id) {
    // The other vendors' subagents are found by the recording's own scans
    // (an Antigravity child conversation is a session of its own), never
    // handed over.
    located = sources_.LocateTerminalTranscript(HarnessNames::VendorId(vendor->harness), *request->transcript_path, *session);
  }
  if (!located) co_return refuse(vendor->not_there);
  if (recorder.HasExited(process)) co_return refuse("its " + std::string(vendor->name) + " process has exited");
  source.transcript_path = located->path;
  co_return (co_await recorder.TryRecordAsync(source, token)) ? std::string(RecordingIpc::kRecording) : refused;
}

asio::awaitable<std::string> LocalRecordingSources::FinishSourceAsync(std::string text, CancelToken token) {
  RecordingIpc::Finish finish = RecordingIpc::ReadFinish(text);
  if (co_await recorder_.FinishForHookAsync(finish.session_id, finish.incarnation, std::move(token))) {
    co_return std::string(RecordingIpc::kFinished);
  }
  co_return std::string(RecordingIpc::kNotHeld);
}

asio::awaitable<DisableSessionAckDto> LocalRecordingSources::DisableSessionAsync(std::string text, CancelToken token) {
  DisableSessionAckDto ack;
  std::optional<std::string> canonical = SessionIds::Canonical(text);
  // Only a GUID names a marker file.
  const bool is_guid = canonical && canonical->size() == 32 &&
                       canonical->find_first_not_of("0123456789abcdef") == std::string::npos;
  if (is_guid && !DisabledSessions::Mark(text, config_root_)) {
    logger_.Log(kLogDisableMarkFailed, text);
    ack.mark_failed = true;
  }
  const RecordingDisable outcome = co_await recorder_.DisableSessionAsync(text, std::move(token));
  ack.status = std::string(RecordingIpc::StatusWord(outcome));
  ack.agent_live = HostsLiveOutput(text);
  ack.server = server_url_;
  co_return ack;
}

bool LocalRecordingSources::HostsLiveOutput(std::string_view session_id) const {
  std::optional<std::string> session = SessionIds::Canonical(session_id);
  if (!session) return false;
  for (const std::shared_ptr<AgentInstance>& agent : table_.Agents()) {
    if (agent->is_private || agent->registration_refused || agent->IsCleanupStarted()) continue;
    const bool streams = agent->transcript_source.has_value() || mirrors_.HasMirror(*agent);
    if (!streams) continue;
    if (IsSessionOf(*agent, *session)) return true;
    for (const auto& [moved, unused] : agent->moved_to) {
      if (SessionIds::Canonical(moved) == session) return true;
    }
  }
  return false;
}

}  // namespace drav
