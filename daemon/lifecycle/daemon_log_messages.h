/*
 * Each constant pairs a numeric id, a level and an event name with a template whose braces name
 * the values to fill in. Code that logs one passes the constant to a Logger along with its
 * arguments in the order of the placeholders, so reordering a template means changing its callers
 * too. No two entries share an id. Being inline constexpr, the constants can be included from many
 * source files without clashing definitions.
 */
#pragma once

// The log messages of the daemon's start-up, run and shutdown (category
// "drav.Daemon"), declared once.

#include "core/logging/log.h"

namespace drav {

// Filters that select by category match this exact text, so changing it would silently detach
// them.
inline constexpr const char* kDaemonLogCategory = "drav.Daemon";

// Start-up.
inline constexpr LogMessage kLogStartupPhase{1253066205, LogLevel::kInformation, "LogStartupPhase",
                                             "startup phase: {Phase}"};
inline constexpr LogMessage kLogStartupPagesReleased{
    1187420931, LogLevel::kInformation, "LogStartupPagesReleased",
    "Start-up over: {KiB} KiB of code and read-only data pages handed back"};
// What start-up warned of before the log file was open.
inline constexpr LogMessage kLogStartupWarning{1406032117, LogLevel::kWarning, "LogStartupWarning", "{Warning}"};
// {Step} tells where start-up is stuck, which the elapsed seconds alone would not show.
inline constexpr LogMessage kLogStillStarting{
    936254015, LogLevel::kWarning, "LogStillStarting",
    "Startup has not finished {Seconds}s after the host was built; it is {Step}"};
inline constexpr LogMessage kLogDaemonStarting{493241027, LogLevel::kInformation, "LogDaemonStarting",
                                               "drav daemon '{Name}' starting, connecting to {ServerUrl}"};
// DaemonLock can report an unclean exit without a pid, when the old pid file was unreadable or did
// not parse, so the caller needs something to put in {Pid} for that case as well.
inline constexpr LogMessage kLogPriorUncleanExit{
    693613251, LogLevel::kWarning, "LogPriorUncleanExit",
    "Previous '{Name}' daemon (PID {Pid}) exited WITHOUT a graceful shutdown — its lock was left for the kernel "
    "to release. That is the signature of an uncatchable kill (macOS jetsam/OOM, `kill -9`), a power loss, or a "
    "hard native crash; an in-process signal handler cannot record it. If this recurs, run the daemon as a "
    "supervised service (`drav daemon service install`) so it auto-restarts."};
inline constexpr LogMessage kLogHeadlessSweepSkipped{1728803470, LogLevel::kWarning, "LogHeadlessSweepSkipped",
                                                     "Stale headless run directories were not swept: {Reason}"};
// The one entry at error level; {Task} tells which background task the failure came from.
inline constexpr LogMessage kLogTaskFailed{1411260391, LogLevel::kError, "LogTaskFailed",
                                           "Background task '{Task}' failed: {Failure}"};
inline constexpr LogMessage kLogWaitForShutdownReturned{1896862414, LogLevel::kInformation,
                                                        "LogWaitForShutdownReturned",
                                                        "WaitForShutdownAsync returned — entering cleanup"};
// Information rather than a warning, because a stop during start-up is treated as a clean exit.
inline constexpr LogMessage kLogStartupCancelledByShutdown{
    536585398, LogLevel::kInformation, "LogStartupCancelledByShutdown",
    "Shutdown requested during startup; cancelling the in-flight startup step and exiting cleanly"};
// Opens the pair that kLogCleanupCompleted closes; a log with this line and not the other points
// to a cleanup that did not finish.
inline constexpr LogMessage kLogEnteringCleanup{428083175, LogLevel::kInformation, "LogEnteringCleanup",
                                                "Cleanup: disposing daemon resources"};
// The text refers to "warnings above", so it makes sense only after at least one
// kLogTeardownStepFailed has been logged.
inline constexpr LogMessage kLogTeardownPartialFailure{
    2020044016, LogLevel::kWarning, "LogTeardownPartialFailure",
    "Cleanup: one or more teardown steps failed (see warnings above); daemon exiting anyway with its normal exit "
    "code"};
inline constexpr LogMessage kLogCleanupCompleted{684882192, LogLevel::kInformation, "LogCleanupCompleted",
                                                 "Cleanup: completed, daemon exiting"};

// Signals, lifetime and exit.
inline constexpr LogMessage kLogPosixSignal{
    35691216, LogLevel::kWarning, "LogPosixSignal",
    "Received POSIX signal {Signal} — requesting cooperative shutdown ({Sender})"};
inline constexpr LogMessage kLogPosixSignalIgnored{
    1360707470, LogLevel::kWarning, "LogPosixSignalIgnored",
    "Received POSIX signal {Signal} — ignored: no terminal is attached to hang up ({Sender})"};
// The signals of one sender past its first lines, counted.
inline constexpr LogMessage kLogPosixSignalsCounted{
    1194301893, LogLevel::kWarning, "LogPosixSignalsCounted",
    "Received POSIX signal {Signal} {Count} more time(s) ({Sender}); counted, not logged one by one"};
// The one critical entry. The adjacent literals join into a single template, with {IsTerminating}
// filled before {Failure}.
inline constexpr LogMessage kLogUnhandledException{233252029, LogLevel::kCritical, "LogUnhandledException",
                                                   "AppDomain.UnhandledException (terminating={IsTerminating}): "
                                                   "{Failure}"};
// The text promises to be the last line, so anything logged after it would make the log
// misleading.
inline constexpr LogMessage kLogProcessExit{163393318, LogLevel::kInformation, "LogProcessExit",
                                            "AppDomain.ProcessExit fired (this is the last log line)"};
inline constexpr LogMessage kLogLifetimeStopping{1696309834, LogLevel::kInformation, "LogLifetimeStopping",
                                                 "Lifetime: ApplicationStopping fired"};
inline constexpr LogMessage kLogLifetimeStopped{875503865, LogLevel::kInformation, "LogLifetimeStopped",
                                                "Lifetime: ApplicationStopped fired"};
// Logged per failing step, with the shutdown going on; kLogTeardownPartialFailure then sums up.
inline constexpr LogMessage kLogTeardownStepFailed{701246946, LogLevel::kWarning, "LogTeardownStepFailed",
                                                   "Teardown step '{Step}' failed; continuing shutdown: {Failure}"};
// The code comes first and the reason second, in the order callers must pass them.
inline constexpr LogMessage kLogExiting{1753395567, LogLevel::kInformation, "LogExiting",
                                        "Exiting with code {Code}: {Reason}"};

}  // namespace drav
