#pragma once

// Claude Code's resume entries written before the transcript's path was
// kept name only their session: its transcript is looked up in the project
// directory of the worktree, under the account's configuration when it had
// one.

#include <optional>
#include <string>

#include "core/resume/resume_ledger_entry.h"

namespace drav {

struct ClaudeResumeEntry {
  // The transcript of such an entry's session, given the person's home and
  // the default configuration directory; none for an entry without a session
  // or a launch, or when the transcript is not found.
  static std::optional<std::string> FoundTranscript(const ResumeLedgerEntry& entry, const std::string& home,
                                                    const std::string& config_dir);
};

}  // namespace drav
