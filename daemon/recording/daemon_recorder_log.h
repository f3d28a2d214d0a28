#pragma once

// The daemon recorder's log messages. A trailing {Failure} carries the
// failure of a step that failed.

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
inline constexpr LogMessage kLogTransport{0, LogLevel::kInformation, "RecordingTransport", "{Message}"};

}  // namespace drav::recorder_log
