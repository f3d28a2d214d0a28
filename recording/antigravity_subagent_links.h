#pragma once

// Tells the server which session an Antigravity child conversation belongs
// to: after each drain of a parent recording, every child id that the
// drained INVOKE_SUBAGENT steps name is posted once to
// "/hooks/antigravity/subagent-link". A child whose post failed is kept in
// the retry list and posted again by the next scans, the final one included
// (a drain hands a scan only its new lines, so its line is not met again).

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "recording/subagent_scan_context.h"

namespace drav {

class RecorderLog;

struct AntigravityLinkState {
  std::set<std::string, std::less<>>& posted;
  std::vector<std::string>& retries;
};

struct AntigravitySubagentLinks {
  using Post = std::function<boost::asio::awaitable<bool>(std::string child_id)>;

  static boost::asio::awaitable<void> ScanAntigravitySubagentLinks(const SubagentScanContext& context,
                                                                   std::string session_id,
                                                                   const std::vector<std::string>& lines,
                                                                   AntigravityLinkState links, CancelToken cancel);
  // The retries first, then each line's new children, posted one at a time.
  static boost::asio::awaitable<void> ExtractAndPostSubagentLinks(const std::vector<std::string>& lines,
                                                                  AntigravityLinkState links, const Post& post,
                                                                  RecorderLog& log);
  // {"hook_event_name":"subagent-link","session_id":…,"agent_id":…} with the
  // retrying post; true on a 2xx answer. A failure is logged.
  static boost::asio::awaitable<bool> PostAntigravitySubagentLinkAsync(const SubagentScanContext& context,
                                                                       std::string session_id, std::string child_id,
                                                                       CancelToken cancel);
};

}  // namespace drav
