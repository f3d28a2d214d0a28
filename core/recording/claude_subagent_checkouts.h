#pragma once

// Follows the subagent transcripts of one recorded Claude Code session and
// hands their lines to the session's other repository roots, so that a
// checkout a subagent changed files in is linked to the session too. Each
// pass reads only what was appended to a file since the last one, plus its
// first bytes to notice a file written anew under the same name. One pass at
// a time; not guarded for concurrent passes.

#include <cstddef>
#include <map>
#include <string>

#include "core/recording/jsonl_tail.h"
#include "core/repo/secondary_repo_roots.h"

namespace drav {

class ClaudeSubagentCheckouts {
 public:
  // How many of a file's first bytes tell whether it is still the same file.
  static constexpr size_t kFingerprintBytes = 4096;

  explicit ClaudeSubagentCheckouts(std::string transcript_path) : transcript_path_(std::move(transcript_path)) {}

  // One pass over the session's subagent transcripts, in listing order,
  // stopping once `roots` is full; a read error ends the pass quietly (the
  // next pass goes on). The final pass, after the session's last drain, also
  // feeds a last line written without its line feed when it is complete
  // JSON.
  void FeedInto(SecondaryRepoRoots& roots, bool final_pass);

 private:
  struct FollowedFile {
    JsonlTail tail;
    std::string fingerprint;
  };

  // False when the file could not be read.
  bool Feed(const std::string& path, SecondaryRepoRoots& roots, bool final_pass);

  std::string transcript_path_;
  std::map<std::string, FollowedFile> files_;
};

}  // namespace drav
