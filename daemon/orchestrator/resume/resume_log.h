#pragma once

// Log messages the boot resume and its participants' recovery both write.

#include "core/logging/log.h"

namespace drav::resume_log {

inline constexpr LogMessage kLogResumeLaneFailed{13152, LogLevel::kError, "LogResumeLaneFailed",
                                                 "Resume: the boot resume lane failed"};
inline constexpr LogMessage kLogLedgerUnreadable{464157027, LogLevel::kWarning, "LogResumeLedgerUnreadable",
                                                 "Resume ledger: the ledger could not be read; nothing resumes"};
// An entry copied in from another daemon's ledger (or naming another daemon)
// is never resumed, changed or deleted here: its agent may still run there.
inline constexpr LogMessage kLogForeignEntry{
    13187, LogLevel::kWarning, "LogForeignResumeEntry",
    "Resume: the entry of agent {AgentId} belongs to another daemon ({DaemonId}); left alone"};

}  // namespace drav::resume_log
