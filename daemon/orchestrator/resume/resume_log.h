#pragma once

// Log messages the boot resume and its participants' recovery both write.

#include "core/logging/log.h"

namespace drav::resume_log {

inline constexpr LogMessage kLogResumeLaneFailed{13152, LogLevel::kError, "LogResumeLaneFailed",
                                                 "Resume: the boot resume lane failed"};
inline constexpr LogMessage kLogLedgerUnreadable{13153, LogLevel::kWarning, "LogResumeLedgerUnreadable",
                                                 "Resume ledger: the ledger could not be read; nothing resumes"};

}  // namespace drav::resume_log
