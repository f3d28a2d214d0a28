/*
 * Defines the runtime's log messages as compile-time LogMessage constants, each made of a number,
 * a level, a name and a text with named placeholders in braces. The numbers rise through the list,
 * with a gap between the named lifecycle messages and the unnamed diagnostic ones, and no number
 * is used twice. Being constexpr at namespace scope, the constants have internal linkage, so
 * several source files can include them without clashing definitions. A call site has to supply a
 * value for each placeholder in the text, so changing a placeholder means changing its callers
 * too.
 */
#pragma once

// The log messages of the ACP hosted runtime, shared by its source files.
// A trailing {Failure} carries the failure of a step that failed.

#include "core/logging/log.h"

namespace drav::acp_runtime_log {

// Carries the same acpSessionId label as the session-ended message, so a search on that id finds
// both ends of a session.
constexpr LogMessage kSessionStarted{1412001, LogLevel::kInformation, "LogSessionStarted",
                                     "ACP session started: agentId={AgentId} acpSessionId={AcpSessionId}"};
// The label here is sessionId, not acpSessionId, so a log search for acpSessionId= does not match
// a reopened session.
constexpr LogMessage kSessionLoaded{1412002, LogLevel::kInformation, "LogSessionLoaded",
                                    "ACP session reopened for a restart resume: agentId={AgentId} sessionId={SessionId}"};
// Adjacent literals are joined into one text with nothing between them. The space that ends the
// first piece keeps protocolVersion=1 from running into loadSession=.
constexpr LogMessage kHandshakeOk{1412003, LogLevel::kInformation, "LogHandshakeOk",
                                  "ACP handshake OK: agentId={AgentId} protocolVersion={ProtocolVersion} "
                                  "loadSession={LoadSession} resolvedModel={ResolvedModel}"};
constexpr LogMessage kSessionEnded{1412004, LogLevel::kInformation, "LogSessionEnded",
                                   "ACP hosted agent session ended: agentId={AgentId} acpSessionId={AcpSessionId}"};
// The turn messages identify the agent and vendor but carry no turn id, so a start and its end can
// be matched only by agent and order in the log.
constexpr LogMessage kTurnStarted{1412005, LogLevel::kInformation, "LogTurnStarted",
                                  "ACP turn started for agent {AgentId} (vendor={Vendor})"};
constexpr LogMessage kTurnEnded{1412006, LogLevel::kInformation, "LogTurnEnded",
                                "ACP turn ended for agent {AgentId} (vendor={Vendor})"};
// Gives the amount of stderr, not its content, and names the environment variable that logs it.
// The next message is the variant that quotes the stderr itself.
constexpr LogMessage kTurnSilent{
    1412007, LogLevel::kWarning, "LogTurnSilent",
    "ACP turn for agent {AgentId} (vendor={Vendor}) has produced nothing for {Minutes} minutes; the child is still "
    "running and has written {StderrChars} chars to stderr (set DRAV_ACP_DEBUG_FRAMES=1 to log it)."};
constexpr LogMessage kTurnSilentWithStderr{
    1412008, LogLevel::kWarning, "LogTurnSilentWithStderr",
    "ACP turn for agent {AgentId} (vendor={Vendor}) has produced nothing for {Minutes} minutes; the child is still "
    "running. Its recent stderr: {Diagnostics}"};
// An error, unlike the silent-turn warnings above: a launch stuck at a stage ends with the child
// being terminated, while a silent turn is left running.
constexpr LogMessage kLaunchStageTimeout{
    1412009, LogLevel::kError, "LogLaunchStageTimeout",
    "ACP launch handshake wedged at stage '{Stage}': agentId={AgentId} did not advance within {CapSeconds}s — "
    "terminating the child."};
// The incarnation number tells successive child processes of one agent apart. The retire, crash
// and resume messages below carry it as well, so one agent's reconnects can be followed through
// the log.
constexpr LogMessage kReconnectStarted{
    1412010, LogLevel::kWarning, "LogReconnectStarted",
    "ACP reconnect started: agentId={AgentId} vendor={Vendor} crashedIncarnation={Incarnation}"};
// exitConfirmed is part of the text because retiring a child and confirming that its process is
// gone are separate facts; a retired child may still be unconfirmed.
constexpr LogMessage kCorpseRetired{
    1412011, LogLevel::kInformation, "LogCorpseRetired",
    "ACP reconnect: corpse retired: agentId={AgentId} incarnation={Incarnation} exitConfirmed={Confirmed}"};
constexpr LogMessage kCrashedAgain{
    1412012, LogLevel::kWarning, "LogCrashedAgain",
    "ACP reconnect: committed successor crashed before reopen (chained): agentId={AgentId} incarnation={Incarnation}"};
// The suppressed count covers updates replayed while the session was being resumed, which explains
// why they do not show up as new output.
constexpr LogMessage kResumed{1412013, LogLevel::kInformation, "LogResumed",
                              "ACP reconnect: session resumed: agentId={AgentId} incarnation={Incarnation} "
                              "resumeCount={ResumeCount} suppressedReplayUpdates={Suppressed}"};
// Marks the end of the reconnect path: after it the session is finalized, whereas a failed
// attempt, logged by the next message, names only its attempt number.
constexpr LogMessage kGaveUp{1412014, LogLevel::kWarning, "LogGaveUp",
                             "ACP reconnect: giving up ({Reason}): agentId={AgentId} — finalizing the session"};
constexpr LogMessage kAttemptFailed{1412015, LogLevel::kWarning, "LogAttemptFailed",
                                    "ACP reconnect: attempt {Attempt} failed for agentId={AgentId} {Failure}"};

// Unnamed lines.
constexpr LogMessage kWedgedReapFailed{
    1412020, LogLevel::kWarning, "",
    "ACP: failed to reap a wedged handshake at stage '{Stage}' — the child process may still be running. {Failure}"};
// Debug level, since losing the prompt is expected once teardown has begun.
constexpr LogMessage kInitialPromptNotQueued{
    1412021, LogLevel::kDebug, "", "ACP: initial prompt not queued — the runtime is already being torn down."};
constexpr LogMessage kPromptDroppedCompleted{
    1412022, LogLevel::kDebug, "", "ACP: dropped a prompt turn — pending-turns channel already completed."};
// The input that finds the queue full is the one dropped, so what was queued earlier stays. With
// capacity 3 holding A, B and C, a new D is lost and A, B, C remain.
constexpr LogMessage kPendingTurnsFull{
    1412023, LogLevel::kWarning, "",
    "ACP: pending-turns queue full (capacity={Capacity}) — dropping this input; {DroppedCount} dropped this session so "
    "far (the turn worker is likely stuck on a stalled turn)."};
// The opposite choice to the pending-turns queue: the oldest envelope gives way to the new one.
// With capacity 3 holding A, B and C, a new D leaves B, C, D. Kind names the arriving envelope,
// not the one lost.
constexpr LogMessage kTranscriptChannelFull{
    1412024, LogLevel::kWarning, "",
    "ACP: transcript channel full (capacity={Capacity}) — dropping the oldest buffered envelope to make room for "
    "Kind={Kind}; {DroppedCount} dropped this session so far (the forwarder is likely stalled)."};
constexpr LogMessage kEnvelopeDroppedCompleted{
    1412025, LogLevel::kDebug, "",
    "ACP: dropped an ACP transcript envelope (Kind={Kind}) — transcript channel already completed."};
constexpr LogMessage kSpecialKeyIgnored{
    1412026, LogLevel::kDebug, "",
    "ACP runtime ignoring SendSpecialKeyAsync({Key}) — no special-key surface in ACP."};
constexpr LogMessage kUpdateMissing{1412027, LogLevel::kDebug, "",
                                    "ACP: session/update notification missing 'update' object; skipping."};
// Worded without the session id, so the line shows that an update was dropped but not which
// session it named.
constexpr LogMessage kUnannouncedSession{1412028, LogLevel::kDebug, "",
                                         "ACP: dropped a session/update for an unannounced session."};
constexpr LogMessage kUpdateDroppedCompleted{1412029, LogLevel::kDebug, "",
                                             "ACP: dropped a session/update — updates channel already completed."};
// A faulted turn still flushes the text buffered so far, so partial output can precede this line's
// failure in the transcript.
constexpr LogMessage kTurnFaulted{1412030, LogLevel::kDebug, "",
                                  "ACP: session/prompt turn faulted; flushing this turn's partial buffer. {Failure}"};
constexpr LogMessage kWorkerEnded{1412031, LogLevel::kDebug, "", "ACP: prompt-turn worker ended unexpectedly. {Failure}"};
constexpr LogMessage kReadLoopEnded{1412032, LogLevel::kDebug, "",
                                    "ACP connection read loop ended unexpectedly. {Failure}"};
// A warning, while the worker and read loop endings above are debug lines, and the only one of the
// three that names the agent.
constexpr LogMessage kOwnerEnded{1412033, LogLevel::kWarning, "",
                                 "ACP reconnect owner ended unexpectedly for agent {AgentId}. {Failure}"};
constexpr LogMessage kCandidateUnconfirmed{
    1412034, LogLevel::kWarning, "", "ACP reconnect: a failed candidate's process tree could not be confirmed exited."};
// Concerns the child process itself; the message after it covers a descendant of that child. They
// are separate because a child can exit while a process it started lives on.
constexpr LogMessage kInstalledUnconfirmed{
    1412035, LogLevel::kWarning, "",
    "ACP reconnect: installed child (pid {Pid}) did not confirm exit during terminal-path retirement; the finalize "
    "path's dispose is the backstop."};
constexpr LogMessage kInstalledDescendantUnconfirmed{
    1412036, LogLevel::kWarning, "",
    "ACP reconnect: a descendant of the installed child (pid {Pid}) did not confirm exit during terminal-path "
    "retirement."};
// The best-effort steps of reconnection and disposal: the text says which.
constexpr LogMessage kBestEffortStep{1412037, LogLevel::kDebug, "", "{Step} {Failure}"};
constexpr LogMessage kReapingReviewer{1412038, LogLevel::kError, "", "ACP: reaping unattended reviewer — {Violation}"};
constexpr LogMessage kReviewerReapFailed{1412039, LogLevel::kDebug, "",
                                         "ACP: failed to reap unattended reviewer after {Reason}. {Failure}"};
// Both decline messages stand for the same two conditions, a child that is not the installed one
// or a phase other than running. The second takes the method name as a value.
constexpr LogMessage kElicitationDeclined{
    1412040, LogLevel::kDebug, "",
    "ACP: elicitation declined by the reconnect router (uninstalled incarnation or non-running phase) for agent "
    "{AgentId}."};
constexpr LogMessage kQuestionDeclined{
    1412041, LogLevel::kDebug, "",
    "ACP: {Method} declined by the reconnect router (uninstalled incarnation or non-running phase) for agent "
    "{AgentId}."};
// Cancel comes before closing stdin in a graceful stop, and a cancel that does not complete does
// not hold up the close.
constexpr LogMessage kSessionCancelIncomplete{
    1412042, LogLevel::kDebug, "", "ACP: session/cancel during graceful stop did not complete; closing stdin anyway."};
// The reviewer home is deleted only after a confirmed exit, since a live process could still be
// using it. The startup sweep picks up what is left behind.
constexpr LogMessage kChildKeepsReviewerHome{
    1412043, LogLevel::kWarning, "",
    "ACP: child for agent {AgentId} did not confirm exit; leaving its reviewer home for the startup sweep rather than "
    "deleting it under a live process."};
constexpr LogMessage kDisposeDescendantUnconfirmed{
    1412044, LogLevel::kWarning, "", "ACP: a descendant of agent {AgentId}'s child did not confirm exit during dispose."};
constexpr LogMessage kCleanupFailed{1412045, LogLevel::kWarning, "",
                                    "ACP: post-dispose cleanup failed for agent {AgentId}. {Failure}"};
constexpr LogMessage kReapNotSettled{1412046, LogLevel::kDebug, "",
                                     "ACP: reap task did not settle before disposal completed."};
constexpr LogMessage kChildExitUnconfirmed{1412047, LogLevel::kDebug, "",
                                           "ACP: could not confirm child exit before post-dispose cleanup."};
// Reading from the agent goes on while the forwarder is stalled, so the byte limit is what bounds
// memory; text that does not fit is replaced by a marker.
constexpr LogMessage kEnvelopeReaderStalled{
    1412048, LogLevel::kWarning, "",
    "ACP: the transcript forwarder took nothing of the {Bytes} queued bytes of agent {AgentId} for {Seconds}s; the "
    "agent's output is read on, and what does not fit the {Limit}-byte queue goes as the capture-loss marker."};
// Reports the byte bound being passed, where the message above reports elapsed time without
// progress. The capping lasts until the forwarder catches up, so it can affect several envelopes
// after the one named by Kind.
constexpr LogMessage kEnvelopeTextsCapped{
    1412049, LogLevel::kWarning, "",
    "ACP: the transcript queue of agent {AgentId} holds {Bytes} bytes, past its {Limit}-byte bound; the texts of "
    "Kind={Kind} and of what follows until the forwarder catches up go as the capture-loss marker."};

}  // namespace drav::acp_runtime_log
