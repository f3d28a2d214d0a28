#pragma once

// Tells the server which session an Antigravity child conversation belongs
// to: every child id that the parent's drained INVOKE_SUBAGENT steps name is
// one subagent, posted once to "/hooks/antigravity/subagent-link"; nothing
// records the child from here. A drain hands the scan only its new lines,
// so the lister keeps the children it met until their link is done.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "recording/subagent_scan_context.h"
#include "recording/subagent_scan_loop.h"

namespace drav {

class AntigravitySubagentLister final : public ISubagentLister {
 public:
  // `context` outlives the lister.
  AntigravitySubagentLister(const SubagentScanContext& context, std::string session_id)
      : context_(context), session_id_(std::move(session_id)) {}

  // The children met so far whose link is not done, in the order met; a
  // child is known by its GUID's digits, whichever way a line spells it. An
  // INVOKE_SUBAGENT step that names no child is logged.
  boost::asio::awaitable<Result<std::vector<FoundSubagent>>> ListAsync(SubagentScanInput input,
                                                                       CancelToken cancel) override;
  // {"hook_event_name":"subagent-link","session_id":…,"agent_id":…} with the
  // retrying post.
  boost::asio::awaitable<Result<bool>> PostStartAsync(const FoundSubagent& subagent, CancelToken cancel) override;
  std::optional<std::string> ChildVendor() const override { return std::nullopt; }
  // The INVOKE_SUBAGENT steps are read from the drained lines.
  bool ScansFinalLines() const override { return true; }
  void Done(const FoundSubagent&, bool, RecorderLog&) override {}

 private:
  const SubagentScanContext& context_;
  std::string session_id_;
  std::vector<FoundSubagent> met_;
};

}  // namespace drav
