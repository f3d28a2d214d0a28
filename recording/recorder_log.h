#pragma once

// The recorder's log messages: the daemon recorder's, and those of each
// source's transcript recorder, which the daemon writes as that source's
// lines ("Recording {Key}: ...", Keyed) at the message's own level and id. A
// trailing {Failure} carries the failure of a step that failed.

#include "core/logging/log.h"

namespace drav::recorder_log {

inline constexpr LogMessage kLogRecorder{1442289703, LogLevel::kInformation, "LogRecorder", "Recording {Key}: {Message}"};
// What a recording will not send.
inline constexpr LogMessage kLogRecorderWarning{1442289711, LogLevel::kWarning, "LogRecorderWarning",
                                                "Recording {Key}: {Message}"};
inline constexpr LogMessage kLogToolMissing{
    1732072527, LogLevel::kWarning, "LogToolMissing",
    "{Tool} is not on this daemon's PATH, so recorded sessions report no repository or pull request through it"};
inline constexpr LogMessage kLogTranscriptMoved{157364618, LogLevel::kInformation, "LogTranscriptMoved",
                                                "The transcript of {Key} is at {Path}; moving its recorder there"};
inline constexpr LogMessage kLogClaimFailed{1921292382, LogLevel::kWarning, "LogClaimFailed",
                                            "Taking the claim on {Key} failed\n{Failure}"};
inline constexpr LogMessage kLogClaimSetAside{
    1921292383, LogLevel::kWarning, "LogClaimSetAside",
    "The claim on {Key} at {Path} was damaged; set it aside as {Aside} so that the key can be claimed afresh"};
inline constexpr LogMessage kLogSpawnLockSetAside{
    2063867357, LogLevel::kWarning, "LogSpawnLockSetAside",
    "The spawn lock of {Key} at {Path} was damaged; set it aside as {Aside} so that the key can be claimed afresh"};
inline constexpr LogMessage kLogRestoreUnanswered{
    115846861, LogLevel::kWarning, "LogRestoreUnanswered",
    "{Count} recorded sources are waiting: the server has not said whether it can stop one"};
inline constexpr LogMessage kLogLateRestoreFailed{
    1824084800, LogLevel::kWarning, "LogLateRestoreFailed",
    "Picking up what the last daemon left failed once the server answered\n{Failure}"};
inline constexpr LogMessage kLogScopeUnreadable{
    269320708, LogLevel::kWarning, "LogScopeUnreadable",
    "{Key} is left for the next boot: the capture scope can't be read, so nothing can say whether it may be imported"};
inline constexpr LogMessage kLogClaimGaveUp{
    2071274655, LogLevel::kInformation, "LogClaimGaveUp",
    "No claim on {Key} ahead of its launch: something else has its key, and its hook decides"};
inline constexpr LogMessage kLogNotRestored{464769472, LogLevel::kInformation, "LogNotRestored",
                                            "Not picking up {Key}: {Outcome}"};
inline constexpr LogMessage kLogDisabled{775935793, LogLevel::kInformation, "LogDisabled",
                                         "Not recording {Key}: its session was disabled"};
inline constexpr LogMessage kLogMarkedForImport{760378589, LogLevel::kWarning, "LogMarkedForImport",
                                                "{Key} may have lines the server never got, and is marked for import"};
inline constexpr LogMessage kLogMarkFailed{323906809, LogLevel::kWarning, "LogMarkFailed",
                                           "Marking {Key} for import failed\n{Failure}"};
inline constexpr LogMessage kLogStartFailed{2107711010, LogLevel::kWarning, "LogStartFailed",
                                            "Recording {Key} could not start\n{Failure}"};
inline constexpr LogMessage kLogFinishFailed{552948127, LogLevel::kWarning, "LogFinishFailed",
                                             "Finishing the recording of {Key} failed\n{Failure}"};
inline constexpr LogMessage kLogProcessCheckFailed{728847249, LogLevel::kWarning, "LogProcessCheckFailed",
                                                   "Looking for terminal processes that have exited failed\n{Failure}"};
inline constexpr LogMessage kLogFollowUnlisted{
    2008211130, LogLevel::kWarning, "LogFollowUnlisted",
    "The recorded sources could not take {Key} as it follows the session; letting it go for the session's hooks to "
    "take"};
inline constexpr LogMessage kLogNoEndPosted{
    462174668, LogLevel::kInformation, "LogNoEndPosted",
    "No session end posted for {Key}: a hook posts it, the session was disabled, or it runs on elsewhere"};
inline constexpr LogMessage kLogEndNotPosted{404518764, LogLevel::kWarning, "LogEndNotPosted",
                                             "The session end of {Key} was neither posted nor spooled; trying again"};
inline constexpr LogMessage kLogProcessExited{463716263, LogLevel::kInformation, "LogProcessExited",
                                              "The terminal process {Pid} of {Key} has exited; finishing its recording"};
inline constexpr LogMessage kLogFollowed{
    409621843, LogLevel::kInformation, "LogFollowed",
    "The terminal process {Pid} of {Key} has exited and the session runs on in {Claimant}; following that"};
inline constexpr LogMessage kLogNotPlainIds{1442289704, LogLevel::kWarning, "LogNotPlainIds",
                                           "Recording {Key}: its ids name no plain file, so it is not claimed"};
inline constexpr LogMessage kLogNotRecordable{
    1442289705, LogLevel::kWarning, "LogNotRecordable",
    "Recording {Key}: its ids or its transcript path are not ones the recorder may take, so it is not claimed"};
// Unnamed messages of the recorder.
inline constexpr LogMessage kLogTransport{449583793, LogLevel::kInformation, "RecordingTransport", "{Message}"};

// A source's recorder message as that source's line, under its own id and
// level.
constexpr LogMessage Keyed(const LogMessage& message) {
  return LogMessage{message.event_id, message.level, message.event_name, kLogRecorder.text_template};
}

// One transcript recorder's messages.
inline constexpr LogMessage kLogClaimLost{1442289720, LogLevel::kInformation, "LogClaimLost",
                                          "{Key} is no longer this recorder's; stopping with no final drain"};
inline constexpr LogMessage kLogStopSignal{1442289721, LogLevel::kInformation, "LogStopSignal",
                                           "Received StopWatcher signal: {Reason}"};
inline constexpr LogMessage kLogTranscriptFollowed{1442289722, LogLevel::kInformation, "LogTranscriptFollowed",
                                                   "Transcript moved to {Path}; following it"};
inline constexpr LogMessage kLogIdleEnd{1442289723, LogLevel::kInformation, "LogIdleEnd",
                                        "{Vendor} transcript idle for >{Minutes}m; ending session (idle_timeout)"};
inline constexpr LogMessage kLogShutdownEnd{
    1442289825, LogLevel::kInformation, "LogShutdownEnd",
    "session.shutdown still the transcript's last line after {Seconds}s; ending session (session_shutdown)"};
inline constexpr LogMessage kLogTranscriptRefused{
    1442289724, LogLevel::kWarning, "LogTranscriptRefused",
    "Transcript {Path} is not a regular file of this user under the vendor's transcript folders; not reading it"};
inline constexpr LogMessage kLogReadFailed{1442289725, LogLevel::kWarning, "LogReadFailed", "Error reading file: {Error}"};
inline constexpr LogMessage kLogReadUnsettled{1442289726, LogLevel::kInformation, "LogReadUnsettled",
                                              "Transcript kept changing under every read; reading it again next poll"};
inline constexpr LogMessage kLogCaptureLoss{1442289727, LogLevel::kWarning, "LogCaptureLoss",
                                            "Capture loss: {Count} record(s), {Reason}"};
inline constexpr LogMessage kLogTranscriptShorter{
    1442289728, LogLevel::kWarning, "LogTranscriptShorter",
    "Transcript is shorter than the line cursor ({Lines} < {Cursor}), truncated or rewritten; keeping the cursor, its "
    "lines {From} to {To} are not sent"};
inline constexpr LogMessage kLogBufferFlushed{1442289729, LogLevel::kInformation, "LogBufferFlushed",
                                              "Flushing {Count} buffered line(s)"};
inline constexpr LogMessage kLogBuffering{1442289730, LogLevel::kInformation, "LogBuffering",
                                          "Buffering {Count}/{Threshold} line(s) until a real turn"};
inline constexpr LogMessage kLogRepoSendFailed{1442289731, LogLevel::kWarning, "LogRepoSendFailed",
                                               "Repo info send failed, will retry in 60s: {Error}"};
inline constexpr LogMessage kLogBatchSendFailed{1442289732, LogLevel::kWarning, "LogBatchSendFailed",
                                                "SendTranscriptBatch failed, will retry from line {Line}: {Error}"};
inline constexpr LogMessage kLogLinesSent{1442289733, LogLevel::kInformation, "LogLinesSent",
                                          "Sent {Count} line(s) via SignalR{Acknowledged}"};
inline constexpr LogMessage kLogRepoSent{1442289734, LogLevel::kInformation, "LogRepoSent",
                                         "Sent updated repository info via SignalR"};
inline constexpr LogMessage kLogImportMarkFailed{1442289735, LogLevel::kWarning, "LogImportMarkFailed",
                                                 "Could not mark {Key} for import: the marker was not written"};
inline constexpr LogMessage kLogTailQuarantined{
    1442289736, LogLevel::kInformation, "LogTailQuarantined",
    "Cursor session {Session} is quarantined; skipping shutdown-tail spool (no line-number path may keep feeding a "
    "corrupted cursor)"};
inline constexpr LogMessage kLogTailReadFailed{1442289737, LogLevel::kWarning, "LogTailReadFailed",
                                               "Shutdown-tail spool: failed to read transcript for {Session}: {Error}"};
inline constexpr LogMessage kLogTailUnsettled{
    1442289738, LogLevel::kWarning, "LogTailUnsettled",
    "Shutdown-tail spool: transcript for {Session} kept changing under every read"};
inline constexpr LogMessage kLogTailCaptureLoss{1442289739, LogLevel::kWarning, "LogTailCaptureLoss",
                                                "Shutdown capture loss: {Count} record(s), {Reason}"};
inline constexpr LogMessage kLogTailUncut{
    1442289740, LogLevel::kWarning, "LogTailUncut",
    "Shutdown-tail spool: the tail of {Session} could not be cut into spool lines: {Error}"};
inline constexpr LogMessage kLogTailCommitsUnspooled{
    1442289741, LogLevel::kWarning, "LogTailCommitsUnspooled",
    "Commits of {Session} could not be spooled at shutdown; they are sent again when its watcher resumes"};
inline constexpr LogMessage kLogTailUnspooled{
    1442289742, LogLevel::kWarning, "LogTailUnspooled",
    "Undelivered transcript tail for {Session} could not be spooled (cap exhausted or write failed); session flagged "
    "needs-import — recover via `drav import`"};
inline constexpr LogMessage kLogTailNoSpoolPath{
    1442289743, LogLevel::kWarning, "LogTailNoSpoolPath",
    "Undelivered transcript tail for {Session} could not be spooled: the session id has no spool path"};
inline constexpr LogMessage kLogTailCut{
    1442289744, LogLevel::kWarning, "LogTailCut",
    "Line {Line} of {Session} still cannot be redacted in time; spooled the {Count} line(s) before it"};
inline constexpr LogMessage kLogTailSpooled{
    1442289745, LogLevel::kInformation, "LogTailSpooled",
    "Spooled {Count} undelivered transcript line(s) at shutdown for {Session} — will replay on the next global drain"};
inline constexpr LogMessage kLogWatching{1442289746, LogLevel::kInformation, "LogWatching",
                                         "Watching {Path} for session {Session}{Agent}"};
inline constexpr LogMessage kLogConnected{1442289747, LogLevel::kInformation, "LogConnected",
                                          "Connected via SignalR, resuming from line {Line}"};
inline constexpr LogMessage kLogStartFrontierBeyond{
    1442289748, LogLevel::kWarning, "LogStartFrontierBeyond",
    "cursor_transcript_rewrite_detected: initial resume frontier beyond local transcript — quarantined, exiting"};
inline constexpr LogMessage kLogReconnectFrontierBeyond{
    1442289749, LogLevel::kWarning, "LogReconnectFrontierBeyond",
    "cursor_transcript_rewrite_detected: reconnect frontier beyond local transcript — quarantined, exiting"};
inline constexpr LogMessage kLogReregisterFailed{1442289750, LogLevel::kWarning, "LogReregisterFailed",
                                                 "Re-register after reconnect failed: {Error}"};
inline constexpr LogMessage kLogServerBehind{1442289751, LogLevel::kInformation, "LogServerBehind",
                                             "Server behind ({Next} vs {Line}), rewinding to resend gap"};
inline constexpr LogMessage kLogLateRealTurn{
    1442289752, LogLevel::kInformation, "LogLateRealTurn",
    "Session ended below the buffering threshold with a real turn; draining it"};
inline constexpr LogMessage kLogFinalDrain{1442289753, LogLevel::kInformation, "LogFinalDrain",
                                           "Draining remaining lines..."};
inline constexpr LogMessage kLogFinalLineIncomplete{
    1442289754, LogLevel::kWarning, "LogFinalLineIncomplete",
    "Final transcript line still incomplete at consume time; held back and flagging needs-import"};
inline constexpr LogMessage kLogFinalHousekeepingCut{1442289755, LogLevel::kWarning, "LogFinalHousekeepingCut",
                                                     "Final housekeeping cut off"};
inline constexpr LogMessage kLogNoRealTurn{
    1442289756, LogLevel::kInformation, "LogNoRealTurn",
    "Session ended with no real turn ({Count} line(s) buffered); not sending its lines"};
inline constexpr LogMessage kLogDrainCompleteSent{1442289757, LogLevel::kInformation, "LogDrainCompleteSent",
                                                  "Drain complete signaled to server"};
inline constexpr LogMessage kLogDrainCompleteFailed{1442289758, LogLevel::kWarning, "LogDrainCompleteFailed",
                                                    "Failed to signal drain complete: {Error}"};
// The canonical route's: each going raw names why.
inline constexpr LogMessage kLogRouteRaw{1442289759, LogLevel::kWarning, "LogRouteRaw",
                                         "{Reason}; sending raw lines until the next connect"};
inline constexpr LogMessage kLogRouteFailedTwice{
    1442289760, LogLevel::kWarning, "LogRouteFailedTwice",
    "Canonical batches from line {Line} failed twice; sending raw lines until the next connect"};
inline constexpr LogMessage kLogStampDropped{1442289761, LogLevel::kWarning, "LogStampDropped",
                                             "Line {Line}'s stamp went on no user message; dropped"};

// The titles'.
inline constexpr LogMessage kLogFirstUserText{1442289762, LogLevel::kInformation, "LogFirstUserText",
                                              "First user text captured ({Chars} chars)"};
inline constexpr LogMessage kLogTitleTriggered{1442289763, LogLevel::kInformation, "LogTitleTriggered",
                                               "Triggering LLM title generation (attempt {Attempt}/5, events: {Events})"};
inline constexpr LogMessage kLogTitleScan{1442289764, LogLevel::kInformation, "LogTitleScan",
                                          "Scanning full file for first user text (resumed from later position)"};
inline constexpr LogMessage kLogTitleScanFailed{1442289765, LogLevel::kWarning, "LogTitleScanFailed",
                                                "Full file scan for user text failed: {Error}"};
inline constexpr LogMessage kLogFirstAssistantText{1442289766, LogLevel::kInformation, "LogFirstAssistantText",
                                                   "First assistant text captured ({Chars} chars)"};
inline constexpr LogMessage kLogTitleWait{
    1442289767, LogLevel::kInformation, "LogTitleWait",
    "Waiting up to {Seconds}s for the generated title before closing the connection"};
inline constexpr LogMessage kLogTitleAbandoned{1442289768, LogLevel::kInformation, "LogTitleAbandoned",
                                               "Generated title not ready before shutdown; abandoning it"};
inline constexpr LogMessage kLogTitleHandedOff{
    1442289769, LogLevel::kInformation, "LogTitleHandedOff",
    "Generated title {State} before shutdown; handing it to a title generator"};
inline constexpr LogMessage kLogInitialTitleSent{1442289770, LogLevel::kInformation, "LogInitialTitleSent",
                                                 "Initial title sent: {Title}"};
inline constexpr LogMessage kLogInitialTitleFailed{1442289771, LogLevel::kWarning, "LogInitialTitleFailed",
                                                   "Initial title send failed: {Error}"};
inline constexpr LogMessage kLogTitleUnusable{
    1442289772, LogLevel::kWarning, "LogTitleUnusable",
    "Title generation attempt {Attempt}/5 returned no usable result (CLI failure, refusal-like output, or empty title)"};
inline constexpr LogMessage kLogTitleUsage{1442289773, LogLevel::kInformation, "LogTitleUsage",
                                           "Title usage: model={Model} input={Input} output={Output} cost=${Cost}"};
inline constexpr LogMessage kLogTitleGenerated{1442289774, LogLevel::kInformation, "LogTitleGenerated",
                                               "LLM title generated: {Title}"};
inline constexpr LogMessage kLogTitleSendFailed{1442289775, LogLevel::kWarning, "LogTitleSendFailed",
                                                "LLM title send failed: {Error}"};
inline constexpr LogMessage kLogTitleFailed{1442289776, LogLevel::kWarning, "LogTitleFailed",
                                            "Title generation failed: {Error}"};
inline constexpr LogMessage kLogSlashCommandSkipped{1442289777, LogLevel::kInformation, "LogSlashCommandSkipped",
                                                    "Skipping slash command /{Command} for title generation"};
inline constexpr LogMessage kLogUserTextUnparsed{
    1442289778, LogLevel::kWarning, "LogUserTextUnparsed",
    "TryExtractUserText parse error (further errors suppressed): {Error}"};
inline constexpr LogMessage kLogCodexUserTextUnparsed{
    1442289779, LogLevel::kWarning, "LogCodexUserTextUnparsed",
    "TryExtractUserText (codex) parse error (further errors suppressed): {Error}"};
// The held lines' and the transcript's own.
inline constexpr LogMessage kLogLineHeld{1442289780, LogLevel::kWarning, "LogLineHeld",
                                         "Holding line {Line} back: {Reason}; retrying off the loop"};
inline constexpr LogMessage kLogHeldLineRedacted{1442289781, LogLevel::kInformation, "LogHeldLineRedacted",
                                                 "Held line {Line} redacted on attempt {Attempt}"};
inline constexpr LogMessage kLogHeldLineRetryFailed{1442289782, LogLevel::kWarning, "LogHeldLineRetryFailed",
                                                    "Retry of held line {Line} failed: {Error}"};
inline constexpr LogMessage kLogHeldLineStill{
    1442289783, LogLevel::kWarning, "LogHeldLineStill",
    "Held line {Line} still unredacted after attempt {Attempt}; next in {Seconds}s"};
inline constexpr LogMessage kLogTranscriptRewritten{
    1442289784, LogLevel::kWarning, "LogTranscriptRewritten",
    "Transcript was rewritten from line {Line}; numbering the lines after it from {Cursor}"};
inline constexpr LogMessage kLogSecondaryRootsProbed{1442289785, LogLevel::kInformation, "LogSecondaryRootsProbed",
                                                     "Probing secondary checkouts for a PR: {Roots}"};
inline constexpr LogMessage kLogCreatedPullRequest{1442289786, LogLevel::kInformation, "LogCreatedPullRequest",
                                                   "Created PR found: {Url} ({Vendor}{Call}{Unconfirmed})"};
inline constexpr LogMessage kLogQuarantineMarkFailed{
    1442289787, LogLevel::kError, "LogQuarantineMarkFailed",
    "cursor_quarantine_marker_write_failed: session {Session}: {Error}"};

// The recorder host's: how each source's attempts go.
inline constexpr LogMessage kLogSuperseded{1442289788, LogLevel::kWarning, "LogSuperseded", "{Quiet}, so {Reason}"};
inline constexpr LogMessage kLogOwnerTellFailed{1442289789, LogLevel::kWarning, "LogOwnerTellFailed",
                                                "Telling the owner how an attempt at {Key} ended failed: {Error}"};
inline constexpr LogMessage kLogAttemptFailed{1442289790, LogLevel::kWarning, "LogAttemptFailed",
                                              "Recording {Key} failed and {Next}: {Error}"};
inline constexpr LogMessage kLogAttemptUnprepared{1442289791, LogLevel::kWarning, "LogAttemptUnprepared",
                                                  "Recording {Key} could not prepare an attempt, will retry: {Error}"};
inline constexpr LogMessage kLogFinalDrainFailed{1442289792, LogLevel::kWarning, "LogFinalDrainFailed",
                                                 "Final drain of {Key} failed, marking it for import: {Error}"};
inline constexpr LogMessage kLogDetachFailed{1442289793, LogLevel::kWarning, "LogDetachFailed",
                                             "Detaching {Key} failed: {Error}"};
// A detach cancelled under way (the connection ends, as at a stop): the
// server sees the connection end instead.
inline constexpr LogMessage kLogDetachCutShort{1442289890, LogLevel::kDebug, "LogDetachCutShort",
                                               "Detaching {Key} was cancelled before the server answered: {Error}"};
inline constexpr LogMessage kLogLateConnectKept{
    1442289794, LogLevel::kInformation, "LogLateConnectKept",
    "A late connect of {Key} landed while it is being recorded, so it stays registered"};
inline constexpr LogMessage kLogImportMarkThrew{1442289795, LogLevel::kWarning, "LogImportMarkThrew",
                                                "Could not mark {Key} for import: {Error}"};
inline constexpr LogMessage kLogShutdownUnfinished{
    1442289796, LogLevel::kWarning, "LogShutdownUnfinished",
    "Recording {Key} did not finish within the shutdown's bound, marking it for import"};
// The housekeeping's.
inline constexpr LogMessage kLogHarnessTitleSlow{1442289797, LogLevel::kWarning, "LogHarnessTitleSlow",
                                                 "Harness title read did not finish within its budget"};
inline constexpr LogMessage kLogHarnessTitleReadFailed{1442289798, LogLevel::kWarning, "LogHarnessTitleReadFailed",
                                                       "Harness title read failed: {Error}"};
inline constexpr LogMessage kLogHarnessTitlePostFailed{1442289799, LogLevel::kWarning, "LogHarnessTitlePostFailed",
                                                       "Harness title post failed: {Error}"};
inline constexpr LogMessage kLogHarnessTitleNotRecorded{1442289800, LogLevel::kInformation,
                                                        "LogHarnessTitleNotRecorded",
                                                        "Harness title not recorded: {Outcome}"};
inline constexpr LogMessage kLogLinkFailed{1442289801, LogLevel::kWarning, "LogLinkFailed",
                                           "Linking {Label} failed: {Error}"};
inline constexpr LogMessage kLogLinkRefused{1442289802, LogLevel::kWarning, "LogLinkRefused",
                                            "Linking {Label} failed: HTTP {Status}"};
inline constexpr LogMessage kLogLinked{1442289803, LogLevel::kInformation, "LogLinked", "Linked {Label} {How}"};
inline constexpr LogMessage kLogEndHandedOver{
    1442289804, LogLevel::kInformation, "LogEndHandedOver",
    "{Vendor} SessionEnd hook handed its session-end to this watcher; draining and posting it"};
inline constexpr LogMessage kLogSubagentScanEnded{1442289805, LogLevel::kWarning, "LogSubagentScanEnded",
                                                  "Subagent scan ended: {Error}"};
inline constexpr LogMessage kLogSubagentChildFailed{
    1442289877, LogLevel::kWarning, "LogSubagentChildFailed",
    "Subagent {Agent}: its recorder did not start: {Error}; asking again in {Seconds}s"};
inline constexpr LogMessage kLogSubagentChildGaveUp{
    1442289878, LogLevel::kWarning, "LogSubagentChildGaveUp",
    "Subagent {Agent}: its recorder did not start in {Attempts} attempts: {Error}; not asking again"};
inline constexpr LogMessage kLogSubagentChildAskedAgain{
    1442289879, LogLevel::kWarning, "LogSubagentChildAskedAgain",
    "Subagent {Agent}: asking again for its recorder failed: {Error}"};
inline constexpr LogMessage kLogSubagentStopPosted{
    1442289806, LogLevel::kInformation, "LogSubagentStopPosted",
    "Codex subagent {Agent} ({Type}) turn complete + idle {Minutes}m; posted subagent-stop"};
inline constexpr LogMessage kLogInstructionFileSkipped{1442289807, LogLevel::kInformation,
                                                       "LogInstructionFileSkipped",
                                                       "Repo instruction file skipped: {File}"};
inline constexpr LogMessage kLogSubagentSpawned{
    1442289808, LogLevel::kInformation, "LogSubagentSpawned",
    "Codex subagent {Agent} ({Type}) registered + child watcher spawned"};
inline constexpr LogMessage kLogGrokSubagentRegistered{1442289830, LogLevel::kInformation, "LogGrokSubagentRegistered",
                                                       "Grok subagent {Agent} ({Type}) registered"};
inline constexpr LogMessage kLogGeminiSubagentSpawned{
    1442289832, LogLevel::kInformation, "LogGeminiSubagentSpawned",
    "Gemini subagent {Agent} ({Type}) registered + child watcher spawned"};
inline constexpr LogMessage kLogSubagentStopFailed{1442289809, LogLevel::kWarning, "LogSubagentStopFailed",
                                                   "Codex subagent {Agent} stop POST failed: {Error}; retrying in {Seconds}s"};
inline constexpr LogMessage kLogSubagentStopRefused{
    1442289810, LogLevel::kWarning, "LogSubagentStopRefused",
    "Codex subagent {Agent} stop POST returned {Status}; retrying in {Seconds}s"};
inline constexpr LogMessage kLogAntigravityUsagePollFailed{
    1442289850, LogLevel::kWarning, "LogAntigravityUsagePollFailed", "Antigravity usage poll failed: {Error}"};
inline constexpr LogMessage kLogAntigravityUsageRowSkipped{
    1442289851, LogLevel::kWarning, "LogAntigravityUsageRowSkipped",
    "Antigravity usage row {Row} skipped: its line number would not fit 32 bits"};
inline constexpr LogMessage kLogAntigravityChildMissing{
    1442289852, LogLevel::kWarning, "LogAntigravityChildMissing",
    "Antigravity INVOKE_SUBAGENT step had no parseable child conversationId (format drift?)"};
inline constexpr LogMessage kLogKiroBackfillPollFailed{1442289854, LogLevel::kWarning, "LogKiroBackfillPollFailed",
                                                       "Kiro usage backfill poll failed: {Error}"};
inline constexpr LogMessage kLogKiroEnrichmentFailed{
    1442289855, LogLevel::kWarning, "LogKiroEnrichmentFailed",
    "Kiro context-% enrichment failed (further failures suppressed): {Error}"};
inline constexpr LogMessage kLogCursorRewriteExit{
    1442289826, LogLevel::kWarning, "LogCursorRewriteExit",
    "cursor_transcript_rewrite_detected: discarding unsent batch and exiting (session quarantined)"};
inline constexpr LogMessage kLogCursorRewrite{1442289811, LogLevel::kWarning, "LogCursorRewrite",
                                              "cursor_transcript_rewrite_detected: session {Session} zone={Zone} — {Detail}"};

// The session-end poster's.
inline constexpr LogMessage kLogEndSpooled{1442289812, LogLevel::kInformation, "LogEndSpooled",
                                           "{Prefix} session-end {Reason}; spooled for the next drain"};
inline constexpr LogMessage kLogEndLost{1442289813, LogLevel::kWarning, "LogEndLost",
                                        "{Prefix} session-end {Reason}; the spool write failed, so it is lost"};
inline constexpr LogMessage kLogEndPostFailed{1442289814, LogLevel::kWarning, "LogEndPostFailed",
                                              "{Prefix} session-end POST failed: {Error}"};
inline constexpr LogMessage kLogEndPosted{1442289815, LogLevel::kInformation, "LogEndPosted",
                                          "{Prefix} session-end POST succeeded"};
inline constexpr LogMessage kLogEndAnswerUnreadable{1442289816, LogLevel::kWarning, "LogEndAnswerUnreadable",
                                                    "{Prefix} session-end response parse failed: {Error}"};
inline constexpr LogMessage kLogEndRefused{1442289817, LogLevel::kWarning, "LogEndRefused",
                                           "{Prefix} session-end POST returned HTTP {Status}"};
// The recording connection's (the transport's lines, unkeyed: Unkeyed).
constexpr LogMessage Unkeyed(const LogMessage& message) {
  return LogMessage{message.event_id, message.level, message.event_name, kLogTransport.text_template};
}
inline constexpr LogMessage kLogHandlerFailed{1442289818, LogLevel::kError, "LogHandlerFailed",
                                              "A recording handler failed: {Error}"};
inline constexpr LogMessage kLogConnectionLost{1442289819, LogLevel::kWarning, "LogConnectionLost",
                                               "Recording connection lost, reconnecting: {Error}"};
inline constexpr LogMessage kLogConnectionBack{1442289820, LogLevel::kInformation, "LogConnectionBack",
                                               "Recording connection back: {ConnectionId}"};
inline constexpr LogMessage kLogConnectionClosed{1442289821, LogLevel::kWarning, "LogConnectionClosed",
                                                 "Recording connection closed: {Error}"};
inline constexpr LogMessage kLogConnectionFailed{1442289822, LogLevel::kWarning, "LogConnectionFailed",
                                                 "Recording connection failed: {Error}"};
inline constexpr LogMessage kLogConnectionStopSlow{
    1442289823, LogLevel::kWarning, "LogConnectionStopSlow",
    "Stopping the recording connection took over {Seconds}s; leaving it to finish"};
inline constexpr LogMessage kLogCanonicalUnasked{
    1442289824, LogLevel::kWarning, "LogCanonicalUnasked",
    "Could not ask the server whether it takes canonical batches; sending raw lines: {Error}"};
inline constexpr LogMessage kLogOpenCodeSubagentSpawned{
    555429081, LogLevel::kInformation, "LogOpenCodeSubagentSpawned",
    "OpenCode subagent {Agent} ({Type}) registered + child watcher spawned"};

inline constexpr LogMessage kLogVibeRefreshFailed{
    1442289833, LogLevel::kWarning, "LogVibeRefreshFailed",
    "Could not bring the Mistral Vibe live transcript {Path} up to date with its store: {Error}"};

inline constexpr LogMessage kLogVibeSubagentSpawned{1442289834, LogLevel::kInformation, "LogVibeSubagentSpawned",
                                                    "Mistral Vibe subagent {Agent} registered + child watcher spawned"};
inline constexpr LogMessage kLogMuseSubagentSpawned{
    1442289871, LogLevel::kInformation, "LogMuseSubagentSpawned",
    "Muse subagent {Agent} ({Type}) registered + child watcher spawned"};
inline constexpr LogMessage kLogMuseChildRestartFailed{1442289873, LogLevel::kWarning, "LogMuseChildRestartFailed",
                                                       "Muse subagent {Key} child watcher restart failed: {Error}"};
inline constexpr LogMessage kLogMuseChildResumed{1442289874, LogLevel::kInformation, "LogMuseChildResumed",
                                                 "Muse subagent {Key} resumed; child watcher restarted"};
inline constexpr LogMessage kLogMuseChildNotRestarted{
    1442289880, LogLevel::kInformation, "LogMuseChildNotRestarted",
    "Muse subagent {Key} child watcher is not restarted: the host records it no more"};
inline constexpr LogMessage kLogMuseChildRestartDeferred{
    1442289875, LogLevel::kInformation, "LogMuseChildRestartDeferred",
    "Muse subagent {Key} child watcher did not restart; retrying in {Seconds}s"};
inline constexpr LogMessage kLogMuseChildrenStopped{1442289876, LogLevel::kInformation, "LogMuseChildrenStopped",
                                                    "Stopped {Stopped} of {Chosen} finished Muse child watcher(s)"};

}  // namespace drav::recorder_log
