#pragma once

// What the title resolve loop asks of the agent table: a view of each agent,
// its vendor's own title, a generated title, the post of a title, and the
// rule that sessions a person disabled get no title work at all (nor a
// session end or a live shutdown report: the server connection asks
// RanDisabledSession and IsDisabled too).

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/config/config_root.h"
#include "core/config/local_intelligence.h"
#include "core/harness/title_generation.h"
#include "core/http/harness_title_client.h"
#include "core/logging/log.h"

namespace drav {

// The agent as the title loop sees it.
struct TitleAgentView {
  std::string id;
  std::string vendor;
  std::optional<std::string> prompt;
  std::optional<std::string> session_id;
  std::optional<std::string> transcript_path;
  std::chrono::system_clock::time_point created_at;
  std::optional<AgentStartTitle> start_title;
  bool resumed = false;
  bool operator==(const TitleAgentView&) const = default;
};

// The session ids an agent is known by.
struct AgentSessionFacts {
  std::optional<std::string> session_id;
  std::optional<std::string> vendor_session;
  std::optional<std::string> resumed_session_id;
  // Present only when the runtime is an ACP transcript source.
  std::optional<std::string> acp_session_id;
  bool runtime_is_acp_source = false;
  // The sessions its transcript moved to (their ids).
  std::vector<std::string> moved_to;
};

// What the snapshot reads of one agent.
struct TitleAgentFacts {
  std::string id;
  std::string vendor;
  std::optional<std::string> prompt;
  std::optional<std::string> transcript_path;
  std::chrono::system_clock::time_point created_at;
  std::optional<AgentStartTitle> start_title;
  bool resumed = false;
  bool server_visible = true;  // neither private nor refused by the server
  AgentSessionFacts sessions;
};

class TitleHooks {
 public:
  // Marker look-ups go to `config_root`'s disabled-sessions directory.
  explicit TitleHooks(ConfigRoot config_root) : config_root_(std::move(config_root)) {}

  // A person disabled the session (its marker, or its canonical form's).
  bool IsDisabled(const std::optional<std::string>& session_id) const;
  // Absent values are included as none.
  static std::vector<std::optional<std::string>> SessionIdsOf(const AgentSessionFacts& agent);
  bool RunsDisabledSession(const AgentSessionFacts& agent) const;

  // The two session fields of an agent's resume ledger entry (active
  // directory first, then the participants').
  using LedgerSessions = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // Whether the agent ran a disabled session: the given session id, the
  // agent's facts while it is in the table (`live`), or its ledger entry.
  bool RanDisabledSession(const std::optional<std::string>& session_id, const std::optional<AgentSessionFacts>& live,
                          const std::optional<LedgerSessions>& ledger) const;

  // One agent's view; an ACP agent without a session id yet shows its ACP
  // session id unless it is server-silent or runs a disabled session.
  TitleAgentView ViewOf(const TitleAgentFacts& agent) const;

 private:
  ConfigRoot config_root_;
};

// Claude Code's own title in its transcript.
class INativeTitles {
 public:
  virtual ~INativeTitles() = default;
  // None when the transcript holds no title.
  virtual std::optional<HarnessTitlePost> TitleOf(const std::string& transcript_path) = 0;
};
// Claude Code's own title read from its transcript file: the person's
// rename, else its AI title or summary. Reads the file at every question.
class ClaudeNativeTitles final : public INativeTitles {
 public:
  std::optional<HarnessTitlePost> TitleOf(const std::string& transcript_path) override;
};

// The native title of a Claude Code agent with a transcript, or none: a
// rename the person made in Claude Code with its time, else Claude Code's own.
std::optional<HarnessTitlePost> NativeTitleFor(const TitleAgentView& view, INativeTitles& titles);

// The progress lines of one agent's title generation, logged under its id.
class TitleProgress {
 public:
  TitleProgress(Logger logger, std::string agent_id) : logger_(std::move(logger)), agent_id_(std::move(agent_id)) {}
  void Note(std::string_view message) const;

 private:
  Logger logger_;
  std::string agent_id_;
};

// Generates a title from the view's prompt.
class ITitleGenerator {
 public:
  virtual ~ITitleGenerator() = default;
  // None when no title came; `cancel` ends the run with none.
  virtual boost::asio::awaitable<std::optional<std::string>> GenerateAsync(const TitleAgentView& view,
                                                                           const TitleProgress& progress,
                                                                           CancelToken cancel) = 0;
};

struct TitleGenerationContext {
  // Set when the daemon serves a local installation.
  std::optional<LocalIntelligenceGate> local_gate;
  std::optional<std::string> server_url;
  Shared<ITitleGenerator> generator;
  Logger logger;
};

boost::asio::awaitable<std::optional<std::string>> GenerateTitleForAsync(TitleGenerationContext context,
                                                                         TitleAgentView view, CancelToken cancel);

// The hub's title update (the server connection implements it).
class ITitlePoster {
 public:
  virtual ~ITitlePoster() = default;
  virtual boost::asio::awaitable<Result<bool>> PostTitleAsync(std::string session_id, std::string title) = 0;
};

// Whether the server took the title; a disabled session is never posted.
boost::asio::awaitable<Result<bool>> PostGeneratedTitleAsync(const TitleHooks& hooks, std::string session_id,
                                                             std::string title, ITitlePoster& poster);

}  // namespace drav
