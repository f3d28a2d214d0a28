/*
 * Decides on each tick which title every agent shows and offers locally found titles to the
 * server. TickAsync takes a snapshot of the agents and shares it among a few lanes; for each agent
 * a resolution looks for a native title, reads the server's, may generate one, shows the best and
 * then posts what is new. State per agent outlives the tick, and mutex_, which guards its titles
 * and rename, is released before each await. ApplyRename can arrive during such an await, so it
 * raises rename_generation, and a resolution begun under an older number stops at its next check.
 */
#include "daemon/orchestrator/reports/title_resolve_loop.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/async/await_all.h"
#include "core/base/unicode_space.h"
#include "core/base/utf16_length.h"
#include "core/fs/shared_read.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kLogNativeExtractionFailed{3316001, LogLevel::kDebug, "LogNativeExtractionFailed",
                                                "Native title extraction failed for agent {AgentId}\n{Error}"};
constexpr LogMessage kLogServerReadFailed{3316002, LogLevel::kDebug, "LogServerTitleReadFailed",
                                          "Server title read failed for session {SessionId}\n{Error}"};
constexpr LogMessage kLogGenerationFailed{3316003, LogLevel::kDebug, "LogTitleGenerationFailed",
                                          "Title generation failed for agent {AgentId}\n{Error}"};
constexpr LogMessage kLogNativePushFailed{3316004, LogLevel::kDebug, "LogNativeTitlePushFailed",
                                          "Native title push failed for session {SessionId}\n{Error}"};
constexpr LogMessage kLogGeneratedPushFailed{3316005, LogLevel::kDebug, "LogGeneratedTitlePushFailed",
                                             "Generated title push failed for session {SessionId}\n{Error}"};
constexpr LogMessage kLogResolutionFailed{
    3316006, LogLevel::kDebug, "LogTitleResolutionFailed",
    "Title resolution failed for agent {AgentId} — keeping current title\n{Error}"};

// A blank title counts as no post. The title is trimmed but not cut to kTitleLimit, so a push
// carries it in full while Normalize shortens the one shown.
std::optional<HarnessTitlePost> TrimPost(std::optional<HarnessTitlePost> post) {
  if (!post) return std::nullopt;
  const std::string_view trimmed = TrimWhiteSpace(post->title);
  if (trimmed.empty()) return std::nullopt;
  post->title = std::string(trimmed);
  return post;
}

// Normalized like the server's and the shown titles, since it is compared with both.
std::optional<std::string> StartText(const TitleAgentView& view) {
  if (!view.start_title) return std::nullopt;
  return TitleResolveLoop::Normalize(view.start_title->text);
}

std::string Describe(const Error& error) { return error.code + ": " + error.message; }

}  // namespace

// Most agents never see a title of their own, a push or a rename: what
// those leave behind is made on its first use, so that an idle agent keeps
// only the little every agent needs.
struct TitleResolveLoop::AgentState {
  // The titles found for the agent and those pushed to the server.
  struct Titles {
    // The last native title found; an extraction that finds nothing leaves it in place.
    std::optional<HarnessTitlePost> native_post;
    std::optional<std::string> generated_title;
    // Set only after a settled push. ShowTitle offers a native title while it differs from this
    // one, so a failed push is repeated on a later tick.
    std::optional<HarnessTitlePost> pushed_native;
    std::optional<std::string> pushed_generated;
    // Normalized titles this loop has offered to the server. One of them coming back is an echo,
    // not a choice made by the server.
    BoundedAttemptSet attempts;
  };
  // A local rename the server has not yet overtaken.
  struct Rename {
    std::string title;
    // The attempts as they stood at the rename. The server may still answer with one of them, and
    // that must not end the rename.
    std::set<std::string, std::less<>> pre_rename_attempts;
    std::chrono::system_clock::time_point at;
    // Set once the server has returned the renamed title; from then on a different title can
    // replace it without waiting for kRenameHold.
    bool confirmed = false;
  };

  // Callers hold mutex_.
  Titles& TitlesMade() {
    if (!titles) titles = std::make_unique<Titles>();
    return *titles;
  }
  std::optional<HarnessTitlePost> NativePost() const { return titles ? titles->native_post : std::nullopt; }
  std::optional<std::string> GeneratedTitle() const { return titles ? titles->generated_title : std::nullopt; }
  std::optional<std::string> LocalRename() const { return rename ? std::optional(rename->title) : std::nullopt; }
  bool Attempted(const std::string& title) const { return titles && titles->attempts.Contains(title); }

  std::optional<std::string> current_title;
  // The choice from the last answered read, or the latest rename. ShowTitle falls back on it when
  // a read fails, so an outage does not change the title.
  std::optional<std::string> server_title;
  std::optional<std::string> native_cache_path;
  // The cached extraction's title, none when it found none.
  std::unique_ptr<HarnessTitlePost> native_cache_value;
  FileStamp native_cache_stamp;
  std::unique_ptr<Titles> titles;
  std::unique_ptr<Rename> rename;
  int64_t created_tick = 0;
  int32_t rename_generation = 0;
  // Never set back: an agent's state allows one generation, even if that one fails.
  bool generation_tried = false;
  // Set once the shown title has differed from the start title or a rename was made, and never
  // cleared.
  bool diverged = false;
};

struct TitleResolveLoop::ServerRead {
  // The title to show by this read: the server's or a rename still held. None when the answer was
  // empty or rejected.
  std::optional<std::string> accepted;
  bool read = false;
  // False when the resolution must stop, because a rename came in between or the caller cancelled.
  bool current = false;
};

// What a resolution posts once the shown title is applied: the native title
// and the generated one, each when it is new, to the session's title.
struct TitleResolveLoop::TitlePushes {
  std::optional<HarnessTitlePost> native;
  std::optional<std::string> generated;
  std::string session;
};

// A repeated title keeps its old place, so order_ holds each title once and matches set_. Past the
// capacity the oldest goes: with room for two, adding A, B and C leaves B and C.
void TitleResolveLoop::BoundedAttemptSet::Add(const std::string& title) {
  if (!set_.insert(title).second) return;
  order_.push_back(title);
  if (order_.size() > kAttemptCapacity) {
    set_.erase(order_.front());
    order_.pop_front();
  }
}

TitleResolveLoop::TitleResolveLoop(ITitleAgents& agents, ITitleServerPort& port, const Clock& clock, Logger logger,
                                   std::chrono::nanoseconds generation_delay)
    : agents_(agents), port_(port), clock_(clock), logger_(std::move(logger)), generation_delay_(generation_delay) {}

TitleResolveLoop::~TitleResolveLoop() = default;

// Trimming comes before the cut, so leading spaces do not use up the limit, which counts UTF-16
// units. Blank text becomes none.
std::optional<std::string> TitleResolveLoop::Normalize(std::optional<std::string_view> title) {
  if (!title) return std::nullopt;
  const std::string_view trimmed = TrimWhiteSpace(*title);
  if (trimmed.empty()) return std::nullopt;
  return std::string(Utf16Prefix(trimmed, kTitleLimit));
}

// Tells whether a title only repeats the prompt's first non-blank line. For the prompt "\nFix the
// login page\nthanks", both "Fix the login page" and "Fix the lo..." are echoes; "Fix the lo" is
// not, because without an ellipsis the whole line must match.
bool TitleResolveLoop::IsPromptEcho(std::string_view title, const std::optional<std::string>& prompt) {
  if (!prompt || TrimWhiteSpace(*prompt).empty()) return false;
  std::string_view text = TrimWhiteSpaceEnd(title);
  bool truncated = false;
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  if (text.ends_with(kEllipsis)) {
    text.remove_suffix(kEllipsis.size());
    truncated = true;
  } else if (text.ends_with("...")) {
    text.remove_suffix(3);
    truncated = true;
  }
  text = TrimWhiteSpaceEnd(text);
  // Nothing but blanks or an ellipsis says no more than the prompt does, so it counts as an echo.
  if (text.empty()) return true;
  const std::string_view whole = *prompt;
  for (size_t start = 0; start <= whole.size();) {
    const size_t end = whole.find('\n', start);
    const std::string_view line =
        TrimWhiteSpace(whole.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty()) return truncated ? line.starts_with(text) : line == text;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// Callers hold mutex_. The shared pointer lets a running resolution keep its state after TickAsync
// has erased the entry.
std::shared_ptr<TitleResolveLoop::AgentState> TitleResolveLoop::StateFor(const std::string& agent_id) {
  auto found = states_.find(agent_id);
  if (found != states_.end()) return found->second;
  auto state = std::make_shared<AgentState>();
  state->created_tick = tick_;
  states_.emplace(agent_id, state);
  return state;
}

// Called with mutex_ held, so the agent's title and current_title change together. None never
// clears a title already shown.
void TitleResolveLoop::Apply(const TitleAgentView& view, AgentState& state, const std::optional<std::string>& title) {
  if (!title || title == state.current_title) return;
  agents_.SetResolvedTitle(view.id, *title);
  state.current_title = title;
  if (title != StartText(view)) state.diverged = true;
}

std::optional<HarnessTitlePost> TitleResolveLoop::ExtractNative(const TitleAgentView& view, AgentState& state) {
  if (!view.transcript_path) return TrimPost(agents_.NativeTitleFor(view));
  // Stamped before the extraction: if the transcript grows meanwhile, the next stamp differs and
  // the file is read again. Stamping afterwards would hide the new text.
  const std::optional<FileStamp> stamp = FileStampOf(*view.transcript_path);
  if (!stamp) {
    state.native_cache_path.reset();
    return TrimPost(agents_.NativeTitleFor(view));
  }
  if (state.native_cache_path == view.transcript_path && state.native_cache_stamp == *stamp) {
    // A matching stamp with no value means the earlier extraction found nothing, which is
    // remembered too.
    if (!state.native_cache_value) return std::nullopt;
    return *state.native_cache_value;
  }
  std::optional<HarnessTitlePost> post = TrimPost(agents_.NativeTitleFor(view));
  // Updated only after the extraction returned; if it throws, the old key stays and the next tick
  // tries again.
  state.native_cache_path = view.transcript_path;
  state.native_cache_stamp = *stamp;
  state.native_cache_value = post ? std::make_unique<HarnessTitlePost>(*post) : nullptr;
  return post;
}

asio::awaitable<TitleResolveLoop::ServerRead> TitleResolveLoop::ReadServerAsync(const TitleAgentView& view,
                                                                                AgentState& state, int32_t generation,
                                                                                CancelToken cancel) {
  // An agent without a session counts as read with no title, so local titles and generation can
  // proceed.
  if (!view.session_id) co_return ServerRead{.accepted = std::nullopt, .read = true, .current = true};
  Result<std::optional<std::string>> answer = co_await port_.GetTitleAsync(*view.session_id, cancel);
  // A cancelled read changes nothing and stops the resolution.
  if (cancel.IsCancelled()) co_return ServerRead{.accepted = std::nullopt, .read = false, .current = false};
  if (!answer) {
    logger_.Log(kLogServerReadFailed, *view.session_id, Describe(answer.error()));
    const std::lock_guard lock(mutex_);
    co_return ServerRead{.accepted = std::nullopt, .read = false, .current = state.rename_generation == generation};
  }
  const std::optional<std::string> server = Normalize(*answer);
  const std::lock_guard lock(mutex_);
  // The question was asked before a rename, so its answer may be out of date and is dropped.
  if (state.rename_generation != generation)
    co_return ServerRead{.accepted = std::nullopt, .read = true, .current = false};
  if (state.rename && server) {
    AgentState::Rename& rename = *state.rename;
    if (*server == rename.title) {
      rename.confirmed = true;
    } else if (rename.confirmed || clock_.UtcNow() - rename.at >= kRenameHold) {
      // Reached when the server shows another title after confirming the rename or after the hold
      // ran out. It ends the rename only if it is neither an earlier offer of this loop nor the
      // prompt's first line.
      if (!rename.pre_rename_attempts.contains(*server) && !IsPromptEcho(*server, view.prompt)) state.rename.reset();
    }
  }
  std::optional<std::string> choice;
  // An unconfirmed rename wins over any answer. A confirmed one that meets an empty or rejected
  // answer gives no choice here, and ShowTitle then takes it from LocalRename.
  if (state.rename && (server == state.rename->title || !state.rename->confirmed)) {
    choice = state.rename->title;
  } else if (server && !state.Attempted(*server) && !IsPromptEcho(*server, view.prompt) &&
             (state.diverged || view.resumed || server != StartText(view))) {
    // The start text alone is no choice: with start title "Fix login", the answer "Fix login" is
    // ignored. Once the shown title has diverged, or the agent was resumed, the same answer is
    // accepted.
    choice = server;
  }
  state.server_title = choice;
  co_return ServerRead{.accepted = choice, .read = true, .current = true};
}

// An exception counts as nothing found, and the native title of an earlier tick is returned
// instead.
std::optional<HarnessTitlePost> TitleResolveLoop::NativePostFor(const TitleAgentView& view, AgentState& state) {
  std::optional<HarnessTitlePost> native;
  try {
    native = ExtractNative(view, state);
  } catch (const std::exception& failure) {
    logger_.Log(kLogNativeExtractionFailed, view.id, failure.what());
  }
  const std::lock_guard lock(mutex_);
  if (native) state.TitlesMade().native_post = native;
  return state.NativePost();
}

// Tests and marks under one lock, so a generation is claimed once. A failed read does not qualify,
// since the server might hold a title. An agent younger than generation_delay_ is left unmarked
// and can qualify on a later tick.
bool TitleResolveLoop::ClaimGeneration(const TitleAgentView& view, AgentState& state,
                                       const std::optional<std::string>& explicit_start, const ServerRead& server,
                                       const std::optional<HarnessTitlePost>& native) {
  const std::lock_guard lock(mutex_);
  const bool generate = !explicit_start && server.read && !server.accepted && !native && !state.rename &&
                        !state.generation_tried && view.prompt && !TrimWhiteSpace(*view.prompt).empty() &&
                        clock_.UtcNow() - view.created_at >= generation_delay_;
  if (generate) state.generation_tried = true;
  return generate;
}

// Returns false when the resolution must stop. A failed generation is logged and still returns
// true, so the other titles are shown.
asio::awaitable<bool> TitleResolveLoop::GenerateAsync(const TitleAgentView& view, AgentState& state, int32_t generation,
                                                      ServerRead& server, CancelToken cancel) {
  Result<std::optional<std::string>> generated = std::optional<std::string>();
  {
    // One generation at a time: each runs a vendor program.
    const std::optional<AsyncGate::Permit> turn = co_await generating_.EnterAsync(cancel);
    if (!turn) co_return false;
    generated = co_await agents_.GenerateTitleForAsync(view, cancel);
  }
  if (cancel.IsCancelled()) co_return false;
  bool have_generated = false;
  {
    const std::lock_guard lock(mutex_);
    if (generated) state.TitlesMade().generated_title = Normalize(*generated);
    have_generated = state.GeneratedTitle().has_value();
  }
  if (!generated) logger_.Log(kLogGenerationFailed, view.id, Describe(generated.error()));
  if (have_generated) {
    // A title may have reached the server while the program ran; the fresh read lets it win over
    // the generated one.
    server = co_await ReadServerAsync(view, state, generation, cancel);
    if (!server.current) co_return false;
  }
  co_return true;
}

// Chooses, shows and records under one lock; none means a rename overtook the resolution.
std::optional<TitleResolveLoop::TitlePushes> TitleResolveLoop::ShowTitle(
    const TitleAgentView& view, AgentState& state, int32_t generation, const ServerRead& server,
    const std::optional<HarnessTitlePost>& native, const std::optional<std::string>& native_candidate) {
  TitlePushes pushes;
  const std::lock_guard lock(mutex_);
  if (state.rename_generation != generation) return std::nullopt;
  // The order is server, rename, native or explicit start, generated. If the read failed with "A"
  // remembered and "B" native, "A" stays; if the server answered without a title, "B" is shown.
  std::optional<std::string> shown = server.read ? server.accepted : state.server_title;
  if (!shown) shown = state.LocalRename();
  if (!shown) shown = native_candidate;
  if (!shown) shown = state.GeneratedTitle();
  Apply(view, state, shown);
  if (view.session_id) pushes.session = *view.session_id;
  // Something found to push made the agent's titles already.
  if (native && native != state.titles->pushed_native && view.session_id) {
    // Recorded before the push goes out, and normalized as server answers are, so the next read
    // recognizes the echo.
    if (std::optional<std::string> attempt = Normalize(native->title)) state.titles->attempts.Add(*attempt);
    pushes.native = native;
  }
  // GeneratedTitle() is tested before titles is dereferenced, as it is none while titles was never
  // made. The native title is excluded here, so one resolution pushes at most one of the two.
  if (server.read && !server.accepted && !native && !state.rename && state.GeneratedTitle() &&
      state.titles->generated_title != state.titles->pushed_generated && view.session_id) {
    state.titles->attempts.Add(*state.titles->generated_title);
    pushes.generated = state.titles->generated_title;
  }
  return pushes;
}

asio::awaitable<void> TitleResolveLoop::PushTitlesAsync(const TitlePushes& pushes, AgentState& state,
                                                        CancelToken cancel) {
  const std::string& session = pushes.session;
  if (pushes.native) {
    Result<HarnessTitleOutcome> pushed = co_await port_.PushTitleAsync(session, *pushes.native, cancel);
    if (cancel.IsCancelled()) co_return;
    if (!pushed) {
      logger_.Log(kLogNativePushFailed, session, Describe(pushed.error()));
    } else if (*pushed == HarnessTitleOutcome::kPosted || *pushed == HarnessTitleOutcome::kPostedToLegacyRoute ||
               *pushed == HarnessTitleOutcome::kRefused) {
      const std::lock_guard lock(mutex_);
      // Stores what was sent, not native_post, which may have changed during the await.
      state.TitlesMade().pushed_native = pushes.native;
    }
  }
  if (pushes.generated) {
    Result<bool> posted = co_await agents_.PostGeneratedTitleAsync(session, *pushes.generated, cancel);
    if (cancel.IsCancelled()) co_return;
    if (!posted) {
      logger_.Log(kLogGeneratedPushFailed, session, Describe(posted.error()));
    } else if (*posted) {
      const std::lock_guard lock(mutex_);
      // An answer of false leaves the title unrecorded, so a later resolution can offer it again.
      state.TitlesMade().pushed_generated = pushes.generated;
    }
  }
}

asio::awaitable<void> TitleResolveLoop::ResolveOneAsync(const TitleAgentView& view,
                                                        std::shared_ptr<AgentState> state_holder, CancelToken cancel) {
  AgentState& state = *state_holder;
  int32_t generation = 0;
  {
    const std::lock_guard lock(mutex_);
    // Taken before any other step, so a rename at any later point shows as a different number.
    generation = state.rename_generation;
  }
  // A derived start title is not explicit: it neither blocks generation nor outranks a native
  // title.
  const std::optional<std::string> explicit_start =
      view.start_title && !view.start_title->derived ? StartText(view) : std::nullopt;
  const std::optional<HarnessTitlePost> native = NativePostFor(view, state);

  ServerRead server = co_await ReadServerAsync(view, state, generation, cancel);
  if (!server.current) co_return;
  if (ClaimGeneration(view, state, explicit_start, server, native)) {
    if (!co_await GenerateAsync(view, state, generation, server, cancel)) co_return;
  }

  std::optional<std::string> native_candidate;
  // An explicit start "Deploy" beats a native title unless that one is of kind kRename. The native
  // title is still offered to the server either way.
  if (native && (!explicit_start || native->kind == HarnessTitleKind::kRename))
    native_candidate = Normalize(native->title);
  if (!native_candidate) native_candidate = explicit_start;
  const std::optional<TitlePushes> pushes = ShowTitle(view, state, generation, server, native, native_candidate);
  if (!pushes) co_return;
  co_await PushTitlesAsync(*pushes, state, cancel);
}

asio::awaitable<void> TitleResolveLoop::TickAsync(CancelToken cancel) {
  int64_t tick = 0;
  {
    const std::lock_guard lock(mutex_);
    // Raised before the snapshot. If this makes it 7, an agent renamed after the snapshot gets a
    // state with created_tick 7, which the erase below spares because 7 < 7 is false.
    tick = ++tick_;
  }
  const std::vector<TitleAgentView> views = agents_.SnapshotAgentsForTitles();
  {
    std::set<std::string_view> live;
    for (const TitleAgentView& view : views) live.insert(view.id);
    const std::lock_guard lock(mutex_);
    std::erase_if(states_,
                  [&](const auto& entry) { return !live.contains(entry.first) && entry.second->created_tick < tick; });
  }
  std::atomic<size_t> next{0};
  std::vector<asio::awaitable<void>> lanes;
  const size_t lane_count = std::min(kResolutionsInFlight, views.size());
  lanes.reserve(lane_count);
  for (size_t i = 0; i < lane_count; ++i) lanes.push_back(ResolveLaneAsync(views, next, cancel));
  // The lanes refer to views and next in this frame, so the tick waits for them here.
  co_await AwaitAll(std::move(lanes));
}

asio::awaitable<void> TitleResolveLoop::ResolveLaneAsync(const std::vector<TitleAgentView>& views,
                                                         std::atomic<size_t>& next, CancelToken cancel) {
  // The atomic counter gives each view to one lane, and a lane that finishes early takes the next
  // one.
  for (size_t at = next++; at < views.size(); at = next++) {
    if (cancel.IsCancelled()) co_return;
    const TitleAgentView& view = views[at];
    std::shared_ptr<AgentState> state;
    {
      const std::lock_guard lock(mutex_);
      state = StateFor(view.id);
    }
    try {
      co_await ResolveOneAsync(view, std::move(state), cancel);
    } catch (const std::exception& failure) {
      // The failure ends only this agent's resolution; the lane goes on to the next view.
      logger_.Log(kLogResolutionFailed, view.id, failure.what());
    }
  }
}

// Shows the rename at once, without waiting for the server. All of it happens under one lock, so a
// resolution sees either none or the whole of it. A blank title changes nothing.
void TitleResolveLoop::ApplyRename(const std::string& agent_id, const std::string& title) {
  const std::optional<std::string> normalized = Normalize(title);
  if (!normalized) return;
  const std::lock_guard lock(mutex_);
  const std::shared_ptr<AgentState> state = StateFor(agent_id);
  state->rename = std::make_unique<AgentState::Rename>();
  state->rename->title = *normalized;
  state->rename->at = clock_.UtcNow();
  if (state->titles) state->rename->pre_rename_attempts = state->titles->attempts.Titles();
  // Replaces the remembered server title, which ShowTitle would otherwise prefer to the rename
  // after a failed read.
  state->server_title = normalized;
  state->current_title = normalized;
  state->diverged = true;
  ++state->rename_generation;
  agents_.SetResolvedTitle(agent_id, *normalized);
}

}  // namespace drav
