/*
 * Gives steering's log calls their fixed parts: an event id, a level, an event name and a text
 * with placeholders. The calls in steering_input.cc pass plain values without names, so the order
 * of the placeholders is what ties a value to its meaning; reordering them in a text means
 * changing the calls too. The ids do not rise steadily through the list, so look through all of it
 * before choosing a new one. As inline constants they can be included in several sources and still
 * be one object each.
 */
#pragma once

// The log messages of steering running agents, declared once.

#include "core/logging/log.h"

namespace drav::steering_log {

// A warning because nothing else tells of this drop: without a dispatch id there is no drop report
// to the server.
inline constexpr LogMessage kLogSendInputAttachedWithoutDispatch{
    12193, LogLevel::kWarning, "LogSendInputAttachedWithoutDispatch",
    "SendInput dropped: attached agent {AgentId} takes only input with a dispatch id ({Reason})"};
// Takes the dispatch id before the agent id, unlike the messages that start with the agent.
inline constexpr LogMessage kLogSendInputDuplicateInFlight{
    12170, LogLevel::kInformation, "LogSendInputDuplicateInFlight",
    "SendInput {DispatchId} for agent {AgentId} resent while its first copy is still being delivered; ignored"};
// Information only, since a resend after a lost acknowledgement is part of the normal exchange.
inline constexpr LogMessage kLogSendInputDuplicateTaken{
    12171, LogLevel::kInformation, "LogSendInputDuplicateTaken",
    "SendInput {DispatchId} for agent {AgentId} resent after it was taken; acknowledging again without typing it"};
// KnownAgents is the size of the agent table at that moment; zero shows a daemon with no agents
// rather than a single missing one.
inline constexpr LogMessage kLogSendInputUnknownAgent{
    12172, LogLevel::kWarning, "LogSendInputUnknownAgent",
    "SendInput dropped: agent {AgentId} not found on this daemon ({KnownAgents} agents registered)"};
inline constexpr LogMessage kLogSendInputPrivateAgent{
    12173, LogLevel::kWarning, "LogSendInputPrivateAgent",
    "SendInput dropped: agent {AgentId} is private — server-origin input is ignored"};
// Logged before the checks of DeliverInputAsync, so it shows arrival, not success. Chars is the
// length before an attachment trailer is added, and can be smaller than the count in the delivered
// message.
inline constexpr LogMessage kLogSendInputReceived{
    12174, LogLevel::kInformation, "LogSendInputReceived",
    "SendInput received for agent {AgentId} (vendor={Vendor}, chars={Chars}, attachments={Attachments})"};
inline constexpr LogMessage kLogSendInputQuit{
    12175, LogLevel::kInformation, "LogSendInputQuit",
    "SendInput to agent {AgentId} is a quit command; {Vendor} has no TUI to interpret it, stopping the agent instead "
    "of forwarding"};
// Detail holds the refusal text itself, which is also what the server gets when IsAttachmentDrop
// knows it.
inline constexpr LogMessage kLogSendInputAttachmentsRefused{
    12176, LogLevel::kWarning, "LogSendInputAttachmentsRefused",
    "SendInput dropped: agent {AgentId} cannot take attachments ({Detail})"};
// Logged on entering the delivery section, before any attachment is fetched.
inline constexpr LogMessage kLogSendInputReapClaimed{
    12177, LogLevel::kWarning, "LogSendInputReapClaimed",
    "SendInput dropped: agent {AgentId} was already claimed by the reviewer reaper and is being stopped — the round's "
    "dispatch fails here and the server heals it on resubmit"};
// Logged by the second check, after the refresh and the fetch; its own id keeps the race countable
// apart from the early claim.
inline constexpr LogMessage kLogSendInputReapClaimedLate{
    12178, LogLevel::kWarning, "LogSendInputReapClaimedLate",
    "SendInput dropped: agent {AgentId} was claimed by the reviewer reaper's unfenced absolute-lifetime path AFTER "
    "this delivery had already entered the section — the late re-read caught a healthy in-flight delivery racing a "
    "claim that landed mid-flight; the round's dispatch fails here and the server heals it on resubmit"};
// Attachment id first, then agent. When the error names no attachment, the id is the first of the
// requested ones.
inline constexpr LogMessage kLogAttachmentFetchFailed{12179, LogLevel::kWarning, "LogAttachmentFetchFailed",
                                                      "Attachment {AttachmentId} for agent {AgentId} unavailable: {Error}"};
// Logged once the runtime took the input. For dispatched input the write may still be pending, so
// a delivery failure for the same agent can follow this line.
inline constexpr LogMessage kLogSendInputDelivered{12180, LogLevel::kInformation, "LogSendInputDelivered",
                                                   "SendInput delivered to agent {AgentId}'s {Vendor} runtime ({Chars} chars)"};
// Used in two places: when the write is refused or fails at once, and when a write already
// reported as delivered is lost later. Reason is the short code, such as queue_full, not the
// runtime's error text.
inline constexpr LogMessage kLogSendInputDeliveryFailed{
    12181, LogLevel::kWarning, "LogSendInputDeliveryFailed",
    "SendInput dropped: agent {AgentId}'s {Vendor} runtime did not take the write ({Reason})"};
// Debug level, since the drop itself stays in the ledger and is reported again on a resend.
inline constexpr LogMessage kLogSendInputRejectReportFailed{12182, LogLevel::kDebug, "LogSendInputRejectReportFailed",
                                                            "Could not report the dropped input for agent {AgentId} ({Reason})"};
inline constexpr LogMessage kLogSendRawInputUnknownAgent{
    12183, LogLevel::kDebug, "LogSendRawInputUnknownAgent",
    "SendRawInput dropped: agent {AgentId} not found on this daemon ({KnownAgents} agents registered)"};
inline constexpr LogMessage kLogSendRawInputInvalid{
    12184, LogLevel::kWarning, "LogSendRawInputInvalid",
    "SendRawInput dropped: payload for agent {AgentId} (dispatch {DispatchId}) is not valid base64"};
inline constexpr LogMessage kLogSendRawInputUnsupported{
    12185, LogLevel::kDebug, "LogSendRawInputUnsupported",
    "SendRawInput dropped: agent {AgentId} runtime '{Vendor}' has no raw-input surface"};
// This id and the next one lie above those that follow them, so position in the list says nothing
// about which ids are free.
inline constexpr LogMessage kLogSendRawInputNotWritten{12191, LogLevel::kWarning, "LogSendRawInputNotWritten",
                                                       "Raw input for agent {AgentId} not written: {Error}"};
inline constexpr LogMessage kLogSendSpecialKeyNotWritten{12192, LogLevel::kWarning, "LogSendSpecialKeyNotWritten",
                                                         "Key for agent {AgentId} not written: {Error}"};
inline constexpr LogMessage kLogSendSpecialKeyUnknownAgent{
    12186, LogLevel::kWarning, "LogSendSpecialKeyUnknownAgent",
    "SendSpecialKey '{Key}' dropped: agent {AgentId} not found on this daemon ({KnownAgents} agents registered)"};
inline constexpr LogMessage kLogDimsNotSentShuttingDown{
    12187, LogLevel::kDebug, "LogDimsNotSentShuttingDown",
    "Terminal dimensions for agent {AgentId} not sent: the daemon is shutting down"};
inline constexpr LogMessage kLogDimsSendFailed{
    12188, LogLevel::kWarning, "LogDimsSendFailed",
    "Failed to send terminal dimensions for agent {AgentId} (read-only viewers may render garbled until the next "
    "reconnect): {Error}"};
inline constexpr LogMessage kLogCompactionRefused{12189, LogLevel::kInformation, "LogCompactionRefused",
                                                  "Compaction refused for agent {AgentId} (vendor={Vendor}): {Reason}"};
inline constexpr LogMessage kLogCompactionStarted{12190, LogLevel::kInformation, "LogCompactionStarted",
                                                  "Compaction started for agent {AgentId} (vendor={Vendor})"};
// Starting at once and starting after one more submit are separate events, so how often the extra
// submit was needed can be counted by id.
inline constexpr LogMessage kLogCodexTurnStarted{
    12196, LogLevel::kInformation, "LogCodexTurnStarted",
    "Codex turn started for agent {AgentId} after input ({ElapsedMs}ms after delivery)"};
inline constexpr LogMessage kLogCodexTurnStartedAfterResubmit{
    12197, LogLevel::kInformation, "LogCodexTurnStartedAfterResubmit",
    "Codex turn started for agent {AgentId} after one more submit ({ElapsedMs}ms after delivery)"};
// A verdict: the observation ran its full time and saw no turn. The messages for an unresolved or
// unreadable rollout mean that nothing could be measured, and must not be counted with it.
inline constexpr LogMessage kLogCodexTurnNotObserved{
    12198, LogLevel::kWarning, "LogCodexTurnNotObserved",
    "Codex produced NO turn for agent {AgentId} within {Seconds}s of input delivery — the reviewer received the "
    "prompt but did not act on it"};
inline constexpr LogMessage kLogCodexTurnRolloutUnresolved{
    12199, LogLevel::kInformation, "LogCodexTurnRolloutUnresolved",
    "Codex turn observer: could not resolve a rollout for agent {AgentId} — skipping turn-start diagnostic for this "
    "round"};
inline constexpr LogMessage kLogCodexTurnRolloutUnavailable{
    12200, LogLevel::kInformation, "LogCodexTurnRolloutUnavailable",
    "Codex turn observer: rollout for agent {AgentId} became unreadable during observation — no turn verdict for this "
    "round (measurement gap, not evidence of no turn)"};
// Speaks of the observer's own failure; the input was delivered before and stays so.
inline constexpr LogMessage kLogCodexTurnObserveFailed{
    12201, LogLevel::kWarning, "LogCodexTurnObserveFailed",
    "Codex turn observer faulted for agent {AgentId} (diagnostic only — delivery unaffected)"};
// ResubmitWritten tells whether the extra submit reached the terminal, which separates an agent
// that ignored it from one that never got it.
inline constexpr LogMessage kLogCodexRoundNotStarted{
    12202, LogLevel::kWarning, "LogCodexRoundNotStarted",
    "Codex started no turn for review-flow agent {AgentId} within {Seconds}s of delivery, one more submit included "
    "(written: {ResubmitWritten}); ending it so the flow fails the round"};
// The event name here differs from the constant's name, unlike in the other entries, and the id
// lies outside their range. Search logs for LogStopError.
inline constexpr LogMessage kLogCodexRoundStopError{2086604327, LogLevel::kError, "LogStopError",
                                                    "Error stopping agent {AgentId}"};

}  // namespace drav::steering_log
