#pragma once

// The orchestrator's log messages, declared once for its source files.

#include "core/logging/log.h"

namespace drav::orchestrator_log {

inline constexpr LogMessage kLogDisposeStepFailed{
    12101, LogLevel::kWarning, "LogDisposeStepFailed",
    "AgentOrchestrator dispose step '{Step}' failed; continuing shutdown"};
inline constexpr LogMessage kLogCleanupStepFailed{12102, LogLevel::kWarning, "LogCleanupStepFailed",
                                                  "Error {Step} for agent {AgentId}"};
inline constexpr LogMessage kLogDisposeFailed{12103, LogLevel::kError, "LogDisposeFailed",
                                              "AgentOrchestrator shutdown of its agents failed: {Error}"};
inline constexpr LogMessage kLogDetachedCommandFault{
    12110, LogLevel::kWarning, "LogDetachedCommandFault",
    "Detached sequenced execution for agent {AgentId} faulted — the processor's own lane already settled this as a "
    "terminal answer; this is fault-observation logging only, not a missed settlement"};
// A local agent, spawned or resumed, stays usable when the server does not
// take its registration.
inline constexpr LogMessage kLogLocalRegisterFailed{
    13111, LogLevel::kWarning, "LogLocalRegisterFailed",
    "Failed to register local agent {AgentId} with the server (continuing; terminal stays usable)"};
inline constexpr LogMessage kLogLaunchFaulted{12117, LogLevel::kWarning, "LogLaunchFaulted",
                                              "Launch of agent {AgentId} faulted with nothing reported: {Error}"};
inline constexpr LogMessage kLogRetiringRefusal{12111, LogLevel::kWarning, "LogLaunchRefusedRetiring",
                                                "Launch {AgentId} refused: the daemon is being renamed"};
inline constexpr LogMessage kLogConsentDenied{12112, LogLevel::kWarning, "LogLaunchDeniedByConsent",
                                              "Launch {AgentId} denied by consent policy ({Source})"};
inline constexpr LogMessage kLogRefusedLaunchNotifyFailed{
    12113, LogLevel::kWarning, "LogRefusedLaunchNotifyFailed",
    "Could not tell the server that the un-sequenced launch for agent {AgentId} was refused by a shutting-down "
    "execution lane — the daemon is exiting and the server's reconciliation lanes are the backstop: {Error}"};
inline constexpr LogMessage kLogLaunchFailedNotSent{12114, LogLevel::kWarning, "LogLaunchFailedNotSent",
                                                    "Could not tell the server that launch {AgentId} failed: {Error}"};
inline constexpr LogMessage kLogRequesterNotOwner{
    12115, LogLevel::kWarning, "LogRequesterNotOwner",
    "Launch {AgentId} claims its requester is the owner, but the requester is not the signed-in user; the consent "
    "rules decide"};
inline constexpr LogMessage kLogInvalidAgentId{12116, LogLevel::kWarning, "LogInvalidAgentId",
                                               "Refusing a launch with an invalid agent id"};
inline constexpr LogMessage kLogStopping{12130, LogLevel::kInformation, "LogStopping", "Stopping agent {AgentId}"};
inline constexpr LogMessage kLogGracefulExitFailed{
    12131, LogLevel::kWarning, "LogGracefulExitFailed",
    "Graceful /exit failed for agent {AgentId}; falling back to SIGTERM"};
inline constexpr LogMessage kLogGracefulExitTimedOut{
    12132, LogLevel::kWarning, "LogGracefulExitTimedOut",
    "Graceful /exit window of {Seconds}s elapsed for agent {AgentId} without {Vendor} exiting; falling back to "
    "SIGTERM"};
inline constexpr LogMessage kLogStopError{12133, LogLevel::kError, "LogStopError", "Error stopping agent {AgentId}"};
inline constexpr LogMessage kLogUnsequencedStopRefused{
    12134, LogLevel::kInformation, "LogUnsequencedStopRefused",
    "Un-sequenced stop for agent {AgentId} refused by a shutting-down execution lane — daemon teardown supersedes it "
    "(no reply surface exists for this command)"};
inline constexpr LogMessage kLogInvalidStopTarget{12135, LogLevel::kWarning, "LogInvalidStopTarget",
                                                  "Ignoring a stop for an invalid agent id"};
inline constexpr LogMessage kLogVerdictReportFailed{
    12140, LogLevel::kWarning, "LogVerdictReportFailed",
    "Failed to report launch-window reap verdict for agent {AgentId} (continuing teardown)"};
inline constexpr LogMessage kLogOutputEndedWhileRunning{
    12141, LogLevel::kWarning, "LogOutputEndedWhileRunning",
    "Output of agent {AgentId} ended while its process is still running; tearing the agent down"};
inline constexpr LogMessage kLogStartupFailed{12142, LogLevel::kWarning, "LogStartupFailed",
                                              "Agent {AgentId} failed during startup (exit code {ExitCode}): {Reason}"};
inline constexpr LogMessage kLogAgentExited{12143, LogLevel::kInformation, "LogAgentExited",
                                            "Agent {AgentId} exited with code {ExitCode}"};
inline constexpr LogMessage kLogEndSessionTimedOut{
    12144, LogLevel::kWarning, "LogEndSessionTimedOut",
    "EndAgentSession for agent {AgentId} did not complete within {Seconds}s; proceeding with cleanup while the retry "
    "continues in the background (server reconciles on daemon disconnect)"};
inline constexpr LogMessage kLogEndSessionFailed{
    12145, LogLevel::kWarning, "LogEndSessionFailed",
    "Failed to end session for agent {AgentId} (server may not record SessionEnded)"};
inline constexpr LogMessage kLogCleanupError{12146, LogLevel::kError, "LogCleanupError",
                                             "Error during cleanup of agent {AgentId}"};
inline constexpr LogMessage kLogStopUnconfirmed{
    12148, LogLevel::kError, "LogStopUnconfirmed",
    "Agent {AgentId} did not exit after a stop; reporting it Failed rather than Completed"};
inline constexpr LogMessage kLogQuarantined{12149, LogLevel::kWarning, "LogQuarantined",
                                            "Agent {AgentId} (pid {Pid}) still alive after teardown — quarantined for "
                                            "heartbeat kill-retry"};
inline constexpr LogMessage kLogShutdownReportStarted{12150, LogLevel::kInformation, "LogShutdownReportStarted",
                                                      "Terminating {Count} agent(s) for daemon shutdown; reporting them ended within "
                                                      "{Seconds:F0}s"};
inline constexpr LogMessage kLogShutdownReported{12151, LogLevel::kInformation, "LogShutdownReported",
                                                 "Agent {AgentId} reported ended for daemon shutdown"};
inline constexpr LogMessage kLogShutdownReportBudgetExpired{
    12152, LogLevel::kWarning, "LogShutdownReportBudgetExpired",
    "Shutdown report budget expired at agent {AgentId}; the rest of this daemon's agents end only as far as the "
    "server infers from the transport drop"};
inline constexpr LogMessage kLogShutdownReportFailed{12153, LogLevel::kWarning, "LogShutdownReportFailed",
                                                     "Failed to report agent {AgentId} ended for daemon shutdown"};
inline constexpr LogMessage kLogWhatsDoneSpawned{12154, LogLevel::kInformation, "LogWhatsDoneSpawned",
                                                 "Spawned what's-done generator for session {SessionId} (PID {Pid})"};
inline constexpr LogMessage kLogWhatsDoneSpawnFailed{12155, LogLevel::kWarning, "LogWhatsDoneSpawnFailed",
                                                     "Failed to spawn what's-done generator for session {SessionId}"};
inline constexpr LogMessage kLogStatusSendFailed{12156, LogLevel::kDebug, "LogStatusSendFailed",
                                                 "Status {Status} of agent {AgentId} was not sent: {Error}"};
inline constexpr LogMessage kLogStatusReportSendTimedOut{
    12160, LogLevel::kWarning, "LogStatusReportSendTimedOut",
    "DaemonStatusReport send did not complete within {Seconds}s; releasing the ordering gate (invocation already "
    "issued, so wire order still holds)"};
inline constexpr LogMessage kLogStatusReportSendFailedInBackground{
    12161, LogLevel::kDebug, "LogStatusReportSendFailedInBackground",
    "Abandoned DaemonStatusReport send faulted after the ordering gate was released — ignoring"};
inline constexpr LogMessage kLogStatusReportSendFailed{12162, LogLevel::kDebug, "LogStatusReportSendFailed",
                                                       "DaemonStatusReport send failed — ignoring"};
inline constexpr LogMessage kLogInventoryFailed{12163, LogLevel::kDebug, "LogHarnessInventoryFailed",
                                                "Harness inventory evaluation failed — keeping last cached"};
inline constexpr LogMessage kLogStatusLoopTickFaulted{12164, LogLevel::kWarning, "LogStatusReportLoopTickFaulted",
                                                      "DaemonStatusReport loop tick faulted — continuing"};

}  // namespace drav::orchestrator_log
