#pragma once

// What every vendor's subagent scan of one recorded session is given, and
// the one post those scans share: a subagent start on the server's hook
// route. Made once per housekeeping; every member is the housekeeping's. Usable from any task.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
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

  // POSTs the synthetic subagent-start hook (not strict) with the server
  // client's retrying post and its default budget: true on a success
  // status, false on another; an error when no answer came (cancellation
  // included).
  boost::asio::awaitable<Result<bool>> PostSubagentStartAsync(std::string session_id, std::string agent_id,
                                                              std::string agent_type, std::string transcript_path,
                                                              std::optional<std::string> spawn_call_id,
                                                              CancelToken cancel) const;
};

}  // namespace drav
