#pragma once

// What every vendor's subagent scan of one recorded session is given, and
// the one post those scans share: a subagent start on the server's hook
// route. Made once per housekeeping; every member is the housekeeping's. Usable from any task.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/http/brindaval_server.h"
#include "recording/child_recorders.h"
#include "recording/recording_source.h"

namespace drav {

struct SubagentScanContext {
  IChildRecorders& host;
  const ConfigRoot& config;
  // The server's URL, without a trailing "/".
  const std::string& url;
  IBrindavalHttpClient& http;
  const Clock& time;
  RecorderLog& log;

  // POSTs the synthetic subagent-start hook (no spawn call id, not strict)
  // with the server client's retrying post and its default budget; true on
  // a success status. Any failure, cancellation included, gives false.
  boost::asio::awaitable<bool> PostSubagentStartAsync(std::string session_id, std::string agent_id,
                                                      std::string agent_type, std::string transcript_path,
                                                      CancelToken cancel) const;
};

}  // namespace drav
