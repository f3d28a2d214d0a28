#pragma once

// The subagents of a recorded OpenCode session: each subagent writes its
// own transcript into the directory named like the session's transcript,
// beside it. Each file there is one subagent, announced to the server as a
// synthetic subagent-start hook and recorded as an "opencode" child.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "recording/subagent_scan_context.h"
#include "recording/subagent_scan_loop.h"

namespace drav {

class OpenCodeSubagentLister final : public StartHookLister {
 public:
  // `context` outlives the lister.
  OpenCodeSubagentLister(const SubagentScanContext& context, std::string session_id)
      : StartHookLister(context, std::move(session_id)) {}

  // The files not yet done, by name; the agent type is read from each.
  boost::asio::awaitable<Result<std::vector<FoundSubagent>>> ListAsync(SubagentScanInput input,
                                                                       CancelToken cancel) override;
  std::optional<std::string> ChildVendor() const override { return "opencode"; }
  void Done(const FoundSubagent& subagent, bool started, RecorderLog& log) override;

  // The subagent's id of its transcript file: the file name without the
  // extension and without hyphens; it is posted, never used as a path.
  static std::string SubagentId(const std::string& file_path);
};

}  // namespace drav
