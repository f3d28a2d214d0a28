#pragma once

// The repository block ahead of a judge's prompt: the instruction files of
// the repository's default branch and the memories its organisation shares,
// marked as data. The file sections share one size budget, and a file can
// not close the block early: its end markers are neutralised.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/repo/repo_instructions_reader.h"

namespace drav {

class RepoEvalContextBlock {
 public:
  // UTF-16 units of the file sections inside one block; the header, the
  // markers, the date line and the memories come on top.
  static constexpr int32_t kFileBudget = 32000;

  // The block, or the empty text for a budget below 1. `read_at` is when
  // the files were read; the memories go inside their own marked block.
  static std::string Render(const std::vector<RepoInstructionFile>& files,
                            std::chrono::system_clock::time_point read_at, std::string_view memories, int32_t budget);
  // The sections cut to fit `budget` UTF-16 units with one unit each kept
  // for its line feed: each gets a share proportional to its own length and
  // a cut one ends in "[truncated]" when its share has room for it.
  static std::vector<std::string> Share(std::vector<std::string> sections, int32_t budget);
  // `text` with both end markers neutralised ("> > >" for ">>>").
  static std::string Defused(std::string_view text);
};

}  // namespace drav
