#pragma once

// Decides the title every live agent shows, once a tick, from four sources:
// the server's title of its session, a local rename the server accepted,
// the vendor's own (native) title and, when nothing else gave one five
// minutes after the start, a title generated from the first prompt. It
// pushes the native title to the server's harness-title hook and the
// generated one over the hub, each once per distinct value that the server
// settled, and knows the server's echoes of its own pushes, of the prompt
// and of the start title so that they never beat a better title.
//
// All state is kept under one lock that is never held across a port,
// generator or poster call; a resolution that a rename overtook discards
// what it found. Ticks run one at a time; ApplyRename may come at any time.
// A tick resolves up to kResolutionsInFlight agents at once, so the server
// reads of all agents go out together and their answers are read together
// instead of one round trip after another; titles are generated one at a
// time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/base/slim_queue.h"
#include "core/http/harness_title_client.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/orchestrator_link.h"
#include "daemon/orchestrator/reports/session_title_port.h"
#include "daemon/orchestrator/title_hooks.h"

namespace drav {

// What the loop reads of and does to the agent table.
class ITitleAgents {
 public:
  virtual ~ITitleAgents() = default;
  // One view per agent of the table, in its order; no session id where the
  // server must not be asked or told.
  virtual std::vector<TitleAgentView> SnapshotAgentsForTitles() const = 0;
  // Shows `title` for the agent (nothing for an id no longer in the
  // table). Called under the loop's lock: must not call back into it.
  virtual void SetResolvedTitle(const std::string& agent_id, const std::string& title) = 0;
  // The vendor's own title (reads the transcript).
  virtual std::optional<HarnessTitlePost> NativeTitleFor(const TitleAgentView& view) = 0;
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> GenerateTitleForAsync(TitleAgentView view,
                                                                                           CancelToken cancel) = 0;
  // Whether the hub took the title; false without posting for a session a
  // person disabled.
  virtual boost::asio::awaitable<Result<bool>> PostGeneratedTitleAsync(std::string session_id, std::string title,
                                                                       CancelToken cancel) = 0;
};

class TitleResolveLoop final : public IPeriodicWork, public ITitleRenames {
 public:
  static constexpr size_t kTitleLimit = 120;  // UTF-16 code units
  static constexpr size_t kAttemptCapacity = 32;
  static constexpr std::chrono::seconds kRenameHold{120};
  static constexpr std::chrono::minutes kGenerationDelay{5};
  static constexpr size_t kResolutionsInFlight = 8;

  // The titles this daemon pushed for a session (the last 32).
  class BoundedAttemptSet {
   public:
    void Add(const std::string& title);
    bool Contains(const std::string& title) const { return set_.contains(title); }
    const std::set<std::string, std::less<>>& Titles() const { return set_; }

   private:
    SlimQueue<std::string> order_;
    std::set<std::string, std::less<>> set_;
  };

  // `agents`, `port` and `clock` outlive the loop. A title is generated
  // for an agent no sooner than `generation_delay` after its start.
  TitleResolveLoop(ITitleAgents& agents, ITitleServerPort& port, const Clock& clock, Logger logger,
                   std::chrono::nanoseconds generation_delay = kGenerationDelay);
  ~TitleResolveLoop() override;

  boost::asio::awaitable<void> TickAsync(CancelToken cancel) override;
  void ApplyRename(const std::string& agent_id, const std::string& title) override;

  // Trimmed, cut to 120 UTF-16 units on a code point boundary; none for
  // blank text.
  static std::optional<std::string> Normalize(std::optional<std::string_view> title);
  // The title repeats the first non-blank line of the prompt, or a cut
  // prefix of it ending in "…" or "...".
  static bool IsPromptEcho(std::string_view title, const std::optional<std::string>& prompt);

 private:
  struct AgentState;
  struct ServerRead;
  struct TitlePushes;

  std::shared_ptr<AgentState> StateFor(const std::string& agent_id);
  void Apply(const TitleAgentView& view, AgentState& state, const std::optional<std::string>& title);
  std::optional<HarnessTitlePost> ExtractNative(const TitleAgentView& view, AgentState& state);
  boost::asio::awaitable<ServerRead> ReadServerAsync(const TitleAgentView& view, AgentState& state, int32_t generation,
                                                     CancelToken cancel);
  // Resolves the agents of `views` whose turn it takes from `next`, one
  // after another, until none is left.
  boost::asio::awaitable<void> ResolveLaneAsync(const std::vector<TitleAgentView>& views, std::atomic<size_t>& next,
                                                CancelToken cancel);
  boost::asio::awaitable<void> ResolveOneAsync(const TitleAgentView& view, std::shared_ptr<AgentState> state,
                                               CancelToken cancel);
  // The steps of ResolveOneAsync: the native title, the generation of one
  // when none is found (false: the resolution stops), the title shown and
  // what it leaves to post (none when a rename came meanwhile), the posts.
  std::optional<HarnessTitlePost> NativePostFor(const TitleAgentView& view, AgentState& state);
  bool ClaimGeneration(const TitleAgentView& view, AgentState& state, const std::optional<std::string>& explicit_start,
                       const ServerRead& server, const std::optional<HarnessTitlePost>& native);
  boost::asio::awaitable<bool> GenerateAsync(const TitleAgentView& view, AgentState& state, int32_t generation,
                                             ServerRead& server, CancelToken cancel);
  std::optional<TitlePushes> ShowTitle(const TitleAgentView& view, AgentState& state, int32_t generation,
                                       const ServerRead& server, const std::optional<HarnessTitlePost>& native,
                                       const std::optional<std::string>& native_candidate);
  boost::asio::awaitable<void> PushTitlesAsync(const TitlePushes& pushes, AgentState& state, CancelToken cancel);

  ITitleAgents& agents_;
  ITitleServerPort& port_;
  const Clock& clock_;
  Logger logger_;
  const std::chrono::nanoseconds generation_delay_;
  AsyncGate generating_;
  std::mutex mutex_;
  int64_t tick_ = 0;
  std::map<std::string, std::shared_ptr<AgentState>, std::less<>> states_;
};

}  // namespace drav
