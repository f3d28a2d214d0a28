/*
 * Finds the transcript path of a resume entry from its session and worktree, with a single lookup
 * and no state of its own.
 */
#include "daemon/vendors/claude/claude_resume_entry.h"

#include "core/harness/claude/claude_paths.h"
#include "core/harness/claude/claude_session_transcripts.h"

namespace drav {

std::optional<std::string> ClaudeResumeEntry::FoundTranscript(const ResumeLedgerEntry& entry, const std::string& home,
                                                              const std::string& config_dir) {
  // The vendor's session wins when both are set; session_id is only the fallback.
  const std::optional<std::string>& session = entry.vendor_session ? entry.vendor_session : entry.session_id;
  if (!session || !entry.launch) return std::nullopt;
  // The account's configuration replaces config_dir outright: a miss there is not followed by a
  // lookup in the default directory.
  const std::string account_config = entry.launch->account_directory
                                         ? ClaudePaths::OfAccount(home, *entry.launch->account_directory).ConfigDir()
                                         : config_dir;
  const std::optional<SessionTranscriptFile> found = SessionTranscriptLocator::TryLocateSession(
      ClaudePaths::ProjectDir(account_config, entry.launch->worktree_path), *session);
  if (!found) return std::nullopt;
  return found->path;
}

}  // namespace drav
