#pragma once

// A launch that continues a handed-off session: the launch shapes that cannot
// hand off, the check that the repository here is a checkout of the source's,
// the successor's worktree at the start the command carries, and its first
// prompt. Refusals are answers (the launch reports them); failures of the
// worktree manager are errors the pipeline reports and undoes.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/launch_command_records.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

class WorktreeManager;

// The refusal of a launch with a hand-off block whose shape cannot hand off
// (resumed, review, borrowed, scratch, incomplete, unknown start); none
// otherwise, and for a launch without one.
std::optional<std::string> HandoffLaunchRefusal(const LaunchAgentCommand& command, bool resumed);

struct PreparedHandoff {
  WorktreeInfo worktree;
  std::string prompt;
};

// A prepared hand-off, or the refusal text.
using HandoffPreparationAnswer = std::variant<PreparedHandoff, std::string>;

class HandoffPreparation {
 public:
  // The commits a session's work check looks at, at most.
  static constexpr int32_t kWorkCheckLimit = 200;

  // Whether the origin of the path's main repository names owner/name, both
  // compared ignoring case.
  static bool OriginIs(std::string_view path, std::string_view owner, std::string_view name);

  // `path` is the launch's canonical repository.
  static boost::asio::awaitable<Result<HandoffPreparationAnswer>> PrepareAsync(WorktreeManager& worktrees,
                                                                               std::string path,
                                                                               const LaunchAgentCommand& command,
                                                                               CancelToken cancel);
};

}  // namespace drav
