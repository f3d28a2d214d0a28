/*
 * Decides whether a transcript path handed over with a session id belongs to that session and to
 * this daemon, and whether a terminal hook runs against the same setup. A typical locator matches
 * the id against the file or folder name, resolves links, and then requires the result to lie in
 * the tool's own folder. It returns the resolved path with a project directory, or nothing on a
 * mismatch. Locators that compare ids themselves need `session` in canonical form already. The
 * pipeline methods at the end register an agent and start reading its output.
 */
#include "daemon/orchestrator/local/local_control_parts.h"

#include "core/harness/antigravity/antigravity_paths.h"

#include <filesystem>

#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "core/contracts/vendor_facts.h"
#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"
#include "core/harness/antigravity/antigravity_paths.h"
#include "core/harness/claude/claude_paths.h"
#include "core/harness/claude/claude_subagent_files.h"
#include "core/harness/disabled_sessions.h"
#include "core/harness/gemini/gemini_chat_logs.h"
#include "core/http/server_identity.h"
#include "core/recording/session_ids.h"
#include "core/recording/watcher_paths.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/launch/output_pump.h"
#include "daemon/orchestrator/launch/session_id_detection.h"
#include "daemon/orchestrator/launch_checks.h"
#include "transcripts/mistral_vibe/mistral_vibe_live_transcript.h"

namespace drav {

// Holds this daemon's side of the comparisons: the locators and TerminalRefusal measure what a
// request names against these values.
HandedSourceChecks::HandedSourceChecks(std::string profile, std::string server_url, ConfigRoot config_root,
                                       std::string claude_home, GeminiPaths gemini, CopilotPaths copilot,
                                       CursorPaths cursor, OpenCodePaths opencode, KiroPaths kiro, GrokPaths grok,
                                       MusePaths muse)
    : profile_(std::move(profile)),
      server_url_(std::move(server_url)),
      config_root_(std::move(config_root)),
      claude_home_(std::move(claude_home)),
      gemini_(std::move(gemini)),
      copilot_(std::move(copilot)),
      cursor_(std::move(cursor)),
      kiro_(std::move(kiro)),
      opencode_(std::move(opencode)),
      grok_(std::move(grok)),
      muse_(std::move(muse)) {}

// The agent makes no difference: all share the projects folder of this daemon's Claude home.
// ProjectsOfHome is the variant for a home the caller names.
std::string HandedSourceChecks::ProjectsFor(const AgentInstance&) const {
  return ClaudePaths::Projects(claude_home_);
}

std::string HandedSourceChecks::ProjectOf(std::string_view cwd) const {
  return ClaudePaths::ProjectDir(claude_home_, cwd);
}

std::string HandedSourceChecks::ProjectsOfHome(std::string_view claude_home) const {
  return ClaudePaths::Projects(claude_home);
}

std::optional<LocatedTranscript> HandedSourceChecks::Locate(std::string_view path, std::string_view session,
                                                                  std::optional<std::string_view> subagent,
                                                                  std::string_view projects) const {
  std::optional<std::string> subagent_id;
  if (subagent) subagent_id = std::string(*subagent);
  // Transcript files are named by the hyphenated GUID; the recorder keys
  // sessions by the undashed one.
  const std::optional<std::string> named = SessionIdNames::Canonical(session);
  // A session text that yields no hyphenated name is refused before the path is looked at.
  if (!named) return std::nullopt;
  std::optional<HandedTranscript> found =
      HandedTranscript::Locate(std::string(path), *named, subagent_id, std::string(projects));
  if (!found) return std::nullopt;
  return LocatedTranscript{.path = std::move(found->path), .project_directory = std::move(found->project)};
}

std::optional<LocatedTranscript> HandedSourceChecks::LocateGeminiChatLog(std::string_view path,
                                                                        std::string_view session) const {
  // The place is checked first, and the id is then taken from the located path, not from the one
  // handed over.
  std::optional<HandedTranscript> found = GeminiChatLogs::Locate(std::string(path), gemini_.TmpDir());
  if (!found) return std::nullopt;
  const std::optional<std::string> named = GeminiChatLogs::SessionIdOf(found->path);
  // The log's id is brought to canonical form before the comparison, so its spelling there does
  // not matter. A log without a readable id is refused.
  if (!named || SessionIds::Canonical(*named) != session) return std::nullopt;
  return LocatedTranscript{.path = std::move(found->path), .project_directory = std::move(found->project)};
}

std::optional<LocatedTranscript> HandedSourceChecks::LocateVsCodeChat(std::string_view path,
                                                                     std::string_view session) const {
  const std::filesystem::path given(path);
  // <workspace storage>/<workspace>/GitHub.copilot-chat/transcripts/<session>.jsonl
  if (given.extension() != ".jsonl" || SessionIds::Canonical(given.stem().string()) != session) return std::nullopt;
  // The checks on the name need no disk access, so a path of another session is turned away before
  // links are resolved.
  Result<std::string> real = CanonicalPath::TryResolve(given.string());
  if (!real) return std::nullopt;
  const std::filesystem::path resolved(*real);
  // Walks up from the resolved file. For /s/w1/GitHub.copilot-chat/transcripts/ab.jsonl the steps
  // give the transcripts folder, the chat folder and the workspace /s/w1, whose parent /s must be
  // one of the storage folders.
  const std::filesystem::path transcripts = resolved.parent_path();
  const std::filesystem::path chat = transcripts.parent_path();
  const std::filesystem::path workspace = chat.parent_path();
  if (transcripts.filename() != "transcripts" || chat.filename() != "GitHub.copilot-chat") return std::nullopt;
  for (const std::string& storage : copilot_.VsCodeWorkspaceStorageDirs()) {
    Result<std::string> root = CanonicalPath::TryResolve(storage);
    // Both sides are resolved, so a storage folder reached through a link still matches. One that
    // cannot be resolved is passed over and the next is tried.
    if (root && workspace.parent_path() == std::filesystem::path(*root)) {
      return LocatedTranscript{.path = *real, .project_directory = workspace.string()};
    }
  }
  return std::nullopt;
}

std::optional<LocatedTranscript> HandedSourceChecks::LocateCopilotEvents(std::string_view path,
                                                                        std::string_view session) const {
  const std::filesystem::path given(path);
  // A relative path would depend on the daemon's working directory, so it is refused.
  if (!given.is_absolute()) return std::nullopt;
  // The file name picks the layout: events.jsonl sits in a folder named after the session, while
  // other names are tried as a VS Code chat, where the file itself carries the id.
  if (given.filename() != "events.jsonl") return LocateVsCodeChat(path, session);
  const std::filesystem::path folder = given.parent_path();
  if (SessionIds::Canonical(folder.filename().string()) != session) return std::nullopt;
  // The file must lie in the session-state folder of this daemon's Copilot
  // home, links resolved.
  Result<std::string> real = CanonicalPath::TryResolve(given.string());
  Result<std::string> sessions = CanonicalPath::TryResolve((std::filesystem::path(copilot_.Home()) / "session-state").string());
  if (!real || !sessions) return std::nullopt;
  const std::filesystem::path resolved(*real);
  // Exactly one folder may stand between session-state and the file:
  // /h/session-state/ab/events.jsonl gives /h/session-state two levels up, while a file one level
  // deeper does not match.
  if (resolved.parent_path().parent_path() != std::filesystem::path(*sessions)) return std::nullopt;
  return LocatedTranscript{.path = *real, .project_directory = resolved.parent_path().string()};
}

std::optional<LocatedTranscript> HandedSourceChecks::LocateCursorTranscript(std::string_view path,
                                                                           std::string_view session) const {
  const std::filesystem::path given(path);
  // The extension includes its dot, and the stem checked next is the name without it: "ab.jsonl"
  // gives "ab".
  if (!given.is_absolute() || given.extension() != ".jsonl") return std::nullopt;
  if (SessionIds::Canonical(given.stem().string()) != session) return std::nullopt;
  // The file must lie in this daemon's Cursor folder, links resolved.
  Result<std::string> real = CanonicalPath::TryResolve(given.string());
  Result<std::string> folder = CanonicalPath::TryResolve((std::filesystem::path(cursor_.Home()) / ".cursor").string());
  // Here the depth below the folder is free, unlike in LocateCopilotEvents. If either path cannot
  // be resolved, the transcript is refused.
  if (!real || !folder || !PathIsUnder(*real, *folder)) return std::nullopt;
  const std::filesystem::path resolved(*real);
  return LocatedTranscript{.path = *real, .project_directory = resolved.parent_path().string()};
}

std::optional<LocatedTranscript> HandedSourceChecks::LocateOpenCodeTranscript(std::string_view path,
                                                                             std::string_view session) const {
  const std::filesystem::path given(path);
  // Same name rule as for Cursor: an absolute path whose stem is the session id.
  if (!given.is_absolute() || given.extension() != ".jsonl") return std::nullopt;
  if (SessionIds::Canonical(given.stem().string()) != session) return std::nullopt;
  // The file must lie under this daemon's OpenCode data directory, links
  // resolved.
  Result<std::string> real = CanonicalPath::TryResolve(given.string());
  Result<std::string> data = CanonicalPath::TryResolve(opencode_.DataDir());
  // The file may lie at any depth below the data directory; its direct parent is reported as the
  // project directory.
  if (!real || !data || !CanonicalPath::IsWithin(*real, *data)) return std::nullopt;
  return LocatedTranscript{.path = *real, .project_directory = std::filesystem::path(*real).parent_path().string()};
}

std::optional<LocatedTranscript> HandedSourceChecks::LocateMistralVibeTranscript(std::string_view path,
                                                                                 std::string_view session) const {
  // Works the other way round from the other locators: the one path allowed for the session is
  // computed from the config root, and the given path must equal it character for character.
  // Another spelling of the same file is therefore refused.
  const std::optional<std::string> expected = MistralVibeLiveTranscript::PathFor(config_root_, session);
  if (!expected || path != *expected || !MistralVibeLiveTranscript::SourceOf(*expected)) return std::nullopt;
  return LocatedTranscript{.path = *expected,
                           .project_directory = std::filesystem::path(*expected).parent_path().string()};
}

std::optional<LocatedTranscript> HandedSourceChecks::LocateAntigravityTranscript(std::string_view path,
                                                                                 std::string_view session) const {
  // The path's text is split into a root and a conversation id; a path without that shape gives
  // nothing.
  const std::optional<AntigravityPaths::TranscriptRoot> named = AntigravityPaths::RootAndIdFromTranscript(path);
  if (!named || !std::filesystem::path(path).is_absolute()) return std::nullopt;
  if (SessionIds::Canonical(named->conversation_id) != session) return std::nullopt;
  // The conversation must lie in this daemon's Antigravity root, links
  // resolved.
  Result<std::string> real = CanonicalPath::TryResolve(std::string(path));
  Result<std::string> root = CanonicalPath::TryResolve(AntigravityPaths(gemini_).Root());
  Result<std::string> named_root = CanonicalPath::TryResolve(named->root);
  // Compares the root named in the path with this daemon's, both resolved, so a path written
  // through a link to the root still matches. The transcript itself must resolve too.
  if (!real || !root || !named_root || *named_root != *root) return std::nullopt;
  return LocatedTranscript{.path = *real, .project_directory = std::filesystem::path(*real).parent_path().string()};
}

std::optional<LocatedTranscript> HandedSourceChecks::LocateKiroTranscript(std::string_view path,
                                                                          std::string_view session) const {
  const std::filesystem::path given(path);
  // The id is expected in the file name, so for "ab.jsonl" the session must be "ab" in canonical
  // form.
  if (!given.is_absolute() || given.extension() != ".jsonl") return std::nullopt;
  if (SessionIds::Canonical(given.stem().string()) != session) return std::nullopt;
  // The file must lie under this daemon's Kiro home, links resolved.
  Result<std::string> real = CanonicalPath::TryResolve(given.string());
  Result<std::string> home = CanonicalPath::TryResolve(kiro_.Home());
  // Containment is tested on resolved paths; comparing the given text would miss a link that leads
  // out of the home.
  if (!real || !home || !CanonicalPath::IsWithin(*real, *home)) return std::nullopt;
  return LocatedTranscript{.path = *real, .project_directory = std::filesystem::path(*real).parent_path().string()};
}

std::optional<LocatedTranscript> HandedSourceChecks::LocateGrokSessionLog(std::string_view path,
                                                                          std::string_view session) const {
  const std::filesystem::path given(path);
  // The file name is the same for each session, so the id is read from the folder that holds the
  // file.
  if (!given.is_absolute() || given.filename() != "updates.jsonl") return std::nullopt;
  if (SessionIds::Canonical(given.parent_path().filename().string()) != session) return std::nullopt;
  // The session's folder must lie in a working directory's folder of this
  // daemon's Grok sessions, links resolved: the subagent scan finds the
  // children beside it.
  Result<std::string> real = CanonicalPath::TryResolve(given.string());
  Result<std::string> sessions = CanonicalPath::TryResolve(grok_.SessionsDir());
  if (!real || !sessions) return std::nullopt;
  const std::filesystem::path resolved(*real);
  // Name and id are checked again after resolving, because a link could lead to another file or
  // another session's folder. The depth is fixed as well: for /g/work/ab/updates.jsonl, three
  // levels up is /g, which must be the sessions folder.
  if (resolved.filename() != "updates.jsonl" ||
      SessionIds::Canonical(resolved.parent_path().filename().string()) != session ||
      resolved.parent_path().parent_path().parent_path() != std::filesystem::path(*sessions)) {
    return std::nullopt;
  }
  return LocatedTranscript{.path = *real, .project_directory = resolved.parent_path().string()};
}

std::optional<LocatedTranscript> HandedSourceChecks::LocateMuseTranscript(std::string_view path,
                                                                          std::string_view session) const {
  const std::filesystem::path given(path);
  // As with Grok, the fixed file name says nothing about the session and the parent folder has to
  // carry the id.
  if (!given.is_absolute() || given.filename() != "session.jsonl") return std::nullopt;
  if (SessionIds::Canonical(given.parent_path().filename().string()) != session) return std::nullopt;
  Result<std::string> real = CanonicalPath::TryResolve(given.string());
  Result<std::string> sessions = CanonicalPath::TryResolve(muse_.SessionsDir());
  // Unlike for Grok, the number of folders between the sessions folder and the file does not
  // matter.
  if (!real || !sessions || !CanonicalPath::IsWithin(*real, *sessions)) return std::nullopt;
  return LocatedTranscript{.path = *real, .project_directory = std::filesystem::path(*real).parent_path().string()};
}

// True only if both directories can be resolved and then agree. Only the first argument must be
// absolute: it comes from the request, where a missing field arrives here as empty text and so
// never matches.
bool HandedSourceChecks::SameDirectory(std::string_view a, std::string_view b) {
  if (!std::filesystem::path(a).is_absolute()) return false;
  auto resolved = [](std::string_view path) -> std::optional<std::string> {
    Result<std::string> real = CanonicalPath::TryResolve(path);
    if (!real) return std::nullopt;
    // Trailing slashes are dropped so that "/a/b/" equals "/a/b"; the size test keeps the root "/"
    // from becoming empty.
    std::string text = *real;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  const std::optional<std::string> left = resolved(a);
  const std::optional<std::string> right = resolved(b);
  // Case is ignored for ASCII letters, so "/Users/Me" and "/users/me" count as the same directory.
  // Other characters must match exactly.
  return left && right && EqualsIgnoreAsciiCase(*left, *right);
}

// An empty result accepts the hook; otherwise the text gives the first mismatch found, and later
// ones are not looked at.
std::optional<std::string> HandedSourceChecks::TerminalRefusal(const RecordTerminalSourceDto& request) const {
  const std::string profile = request.profile.value_or("");
  // A request without a profile is compared as empty text, so it is refused unless this daemon's
  // profile is empty too.
  if (profile != profile_) return "the hook runs under profile " + profile + ", and this daemon serves " + profile_;
  const std::optional<std::string> server = ServerIdentity::Canonicalize(request.server_url);
  // The test for a missing value is needed because two empty optionals compare equal: without it,
  // a request address that cannot be canonicalized would match a daemon address that cannot be
  // either.
  if (!server || server != ServerIdentity::Canonicalize(server_url_)) return "the hook sends to another server";
  if (!SameDirectory(request.config_dir.value_or(""), config_root_.Directory())) {
    return "the hook reads another config directory";
  }
  // The daemon's own watcher directory is worked out anew on each call, from the environment and
  // the config root.
  if (!SameDirectory(request.watcher_dir.value_or(""), WatcherPaths::FromEnvironment(config_root_).directory)) {
    return "the hook keeps its claims in another directory";
  }
  // No account registry: Claude Code's own home is the only one known.
  if (!SameDirectory(request.claude_home.value_or(""), claude_home_)) {
    return "the hook reads a Claude directory that is neither this daemon's nor a registered account's";
  }
  return std::nullopt;
}

// Passes on only success or the error; the content of the registration response is dropped.
boost::asio::awaitable<Result<void>> PipelineAgentRun::RegisterAsync(std::shared_ptr<AgentInstance> agent) {
  Result<AgentRegisteredResponse> answer = co_await registration_.RegisterAgentAsync(std::move(agent));
  if (!answer) co_return answer.error();
  co_return Result<void>();
}

void PipelineAgentRun::Start(const std::shared_ptr<AgentInstance>& agent,
                             std::chrono::system_clock::time_point spawned) {
  // The pump is spawned on the executor and not awaited, so Start returns while output is still
  // being read. The agent's id goes into the task's name.
  Spawn(executor_, "output pump " + agent->id, pump_.ReadAgentOutputAsync(agent));
  // The detection is kept on the agent and not waited for, so the session id may still be unknown
  // when Start returns.
  agent->session_id_detection = detection_->DetectAsync(agent, spawned);
}

}  // namespace drav
