#pragma once

// What a checkout holds that its removal would lose: work not yet saved
// (changes, commits no ref keeps) and the files git ignores there. Read
// through the one git runner, contained to the checkout.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/git/git_runner.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

class CheckoutContents {
 public:
  // Commits asked of the reflog at a time.
  static constexpr size_t kReflogChunk = 200;

  explicit CheckoutContents(GitRunner& git) : git_(git) {}

  // The files and directories git ignores in a checkout, as one line for
  // the log; none when there are none or they cannot be listed.
  boost::asio::awaitable<std::optional<std::string>> IgnoredFilesAsync(std::string checkout);
  // None when nothing is unsaved or the directory is gone.
  boost::asio::awaitable<Result<std::optional<std::string>>> UnsavedWorkAsync(WorktreeInfo worktree);
  // A standalone snapshot's own repository: uncommitted changes, or commits
  // beyond its one "Initial snapshot" commit.
  boost::asio::awaitable<Result<std::optional<std::string>>> StandaloneUnsavedWorkAsync(std::string path);

 private:
  boost::asio::awaitable<Result<std::optional<std::string>>> UnsavedWorkReadAsync(WorktreeInfo worktree);
  boost::asio::awaitable<Result<std::optional<std::string>>> LeftBehindCommitsAsync(
      std::string directory, std::vector<std::string> exclusions);
  boost::asio::awaitable<Result<bool>> RefExistsAsync(std::string directory, std::string ref);

  GitRunner& git_;
};

}  // namespace drav
