#pragma once

// Recording sources handed over by hooks through the command-line tool: a
// hosted agent's moved-to session or subagent, a session the person runs in
// their own terminal, and finishing or disabling a session's recording.
// Each call answers with the recording protocol's word (or the disable
// acknowledgement); a refusal is an answer, its reason goes only to the
// log. Ownership of a handed source is judged against the orchestrator's
// agent table and `sources`; the recording itself is `recorder`'s.
// Loop-only; every reference must outlive it.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/config/config_root.h"
#include "core/control/recording_messages.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/local/local_control_parts.h"

namespace drav {

class AgentTable;
class ITerminalMirrors;

class LocalRecordingSources {
 public:
  // `table` holds the hosted agents and `mirrors` their terminal mirrors,
  // both outliving the sources; `config_root` holds the person's
  // disabled-session markers; `server_url` goes back in the disable
  // acknowledgement.
  LocalRecordingSources(AgentTable& table, ITerminalMirrors& mirrors, ConfigRoot config_root,
                        ILocalSourceRecorder& recorder, const IHandedSourceChecks& sources, std::string server_url,
                        Logger logger);

  boost::asio::awaitable<std::string> RecordHandedSourceAsync(std::optional<RecordSourceDto> request,
                                                              CancelToken token);
  boost::asio::awaitable<std::string> RecordTerminalSourceAsync(std::optional<RecordTerminalSourceDto> request,
                                                                CancelToken token);
  boost::asio::awaitable<std::string> FinishSourceAsync(std::string text, CancelToken token);
  boost::asio::awaitable<DisableSessionAckDto> DisableSessionAsync(std::string text, CancelToken token);

 private:
  bool HostsLiveOutput(std::string_view session_id) const;
  // The ownership checks of a handed source: the first refusal text, or
  // none.
  std::optional<std::string> RefusalOf(const AgentInstance& agent, const RecordSourceDto& request,
                                       const std::string& session, const LocatedTranscript& located) const;
  static bool IsSessionOf(const AgentInstance& agent, const std::string& session);
  std::string Disown(const AgentInstance& agent, const RecordSourceDto& request, std::string_view refusal);
  // "refused" while the daemon records nothing, logged once per source.
  std::string RefuseWhileOff(const RecordedSource& source);

  AgentTable& table_;
  ITerminalMirrors& mirrors_;
  const ConfigRoot config_root_;
  ILocalSourceRecorder& recorder_;
  const IHandedSourceChecks& sources_;
  const std::string server_url_;
  Logger logger_;
  // The sources refused while recording is off, each logged once.
  std::set<std::string> refused_while_off_;
};

}  // namespace drav
