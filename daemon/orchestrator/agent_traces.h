#pragma once

// What other parts of the daemon keep of one hosted agent and the end of its
// run removes: the directory of its fetched attachments, its reviewer bridge
// token, its pending permission prompts, its resume entry and an owned
// worktree. The composition chooses the implementation.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"

namespace drav {

struct WorktreeInfo;

class IAgentTraces {
 public:
  virtual ~IAgentTraces() = default;
  // Where the agent's fetched attachments go when the daemon stores them;
  // none: the daemon keeps no attachments for it.
  virtual std::optional<std::string> AttachmentDirectory(const std::string& agent_id) = 0;
  virtual void RevokeReviewerToken(const std::string& token) = 0;
  virtual void WithdrawPrompts(const std::string& agent_id) = 0;
  virtual bool HasResumeEntry(const std::string& agent_id) = 0;
  virtual void DeleteResumeEntry(const std::string& agent_id) = 0;
  // Whether the owned worktree was removed; none: the daemon removes no
  // worktree (nothing is reported about it).
  virtual boost::asio::awaitable<Result<std::optional<bool>>> RemoveWorktreeAsync(
      std::shared_ptr<const WorktreeInfo> worktree, std::string agent_id) = 0;
};

}  // namespace drav
