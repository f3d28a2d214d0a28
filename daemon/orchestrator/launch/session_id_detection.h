#pragma once

// Finding the session of an agent whose transcript is a file its vendor's
// program writes (Claude Code, Codex, Muse): after the spawn, the agent's transcript is
// looked for every 2 s (by its pinned session id, else as the newly written
// transcript of its working directory) until it turns up, the output ends,
// the agent exits or the daemon stops. Finding it links the agent to its
// session (TranscriptDiscovery::RunDiscoveryAsync): the session id, the
// transcript path, a run heartbeat and a status with the session id. A found
// Codex rollout is also claimed for the recorder (a Claude Code session is
// claimed at launch, by the id the daemon pinned).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/completion.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/acp_transcript_detection.h"

namespace drav {

class AgentInstance;
class IRecordingClaimant;
class TranscriptDiscovery;

class ISessionIdDetection {
 public:
  virtual ~ISessionIdDetection() = default;
  // Starts the discovery of the agent's transcript; its task, or none when
  // the vendor's transcripts are not discovered.
  virtual std::optional<Completion<Done>> DetectAsync(std::shared_ptr<AgentInstance> agent,
                                                      std::chrono::system_clock::time_point spawned) = 0;
};

class TranscriptSessionDetection final : public ISessionIdDetection {
 public:
  // `claude_config_home`: Claude Code's configuration home (CLAUDE_CONFIG_DIR,
  // else ~/.claude); `codex_sessions`: the sessions directory of Codex's
  // home; both serve an agent that runs on no account, while an agent's
  // account has its transcripts in its own directory under the person's
  // `home`. `muse`: where a hosted Muse agent's session log is found.
  // `discovery` and `recorder` outlive this object.
  TranscriptSessionDetection(boost::asio::any_io_executor executor, TranscriptDiscovery& discovery, std::string home,
                             std::string claude_config_home, std::string codex_sessions, Shared<IMuseTranscripts> muse,
                             IRecordingClaimant& recorder, Logger logger);

  std::optional<Completion<Done>> DetectAsync(std::shared_ptr<AgentInstance> agent,
                                              std::chrono::system_clock::time_point spawned) override;

  // The finder over Claude Code's transcripts; each one keeps the excluded
  // paths of its winner search between polls.
  static Shared<ISessionTranscriptFinder> ClaudeFinder();
  // The finder over Codex's rollouts; each one keeps the rollouts its winner
  // search rejected between polls.
  static Shared<ISessionTranscriptFinder> CodexFinder();

 private:
  boost::asio::any_io_executor executor_;
  TranscriptDiscovery& discovery_;
  std::string home_;
  std::string claude_config_home_;
  std::string codex_sessions_;
  Shared<IMuseTranscripts> muse_;
  IRecordingClaimant& recorder_;
  Logger logger_;
};

}  // namespace drav
