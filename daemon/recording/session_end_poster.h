#pragma once

// Posts one session end to the server's session-end hook of its vendor
// within 15 s; an end the server cannot take now (a backlog of the
// session's spooled hooks, 401, 408, 429, 5xx, a time-out or a failed
// request) waits in the hook spool for the next drain, behind the session's
// earlier hooks. Every outcome is one log line; nothing is thrown.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/http/brindaval_server.h"
#include "daemon/recording/spool_drain_seams.h"
#include "recording/recording_source.h"
#include "recording/session_end.h"

namespace drav {

class SessionEndPoster {
 public:
  static constexpr std::chrono::seconds kPostTimeout{15};

  // Every reference outlives the poster; `log` takes each line, `writes`
  // the hook spool's rewrites.
  SessionEndPoster(ConfigRoot config, std::string server_url, IBrindavalHttpClient& http, const Clock& time,
                   RecorderLog& log, IWhatsDoneGenerator& whats_done, AtomicWriteCalls& writes);

  // `body` is a JSON object; every line starts with `log_prefix`.
  boost::asio::awaitable<SessionEndDelivery> PostAsync(std::string session_id, std::string vendor, std::string body,
                                                       std::string log_prefix);

 private:
  SessionEndDelivery Spool(const std::string& session_id, const std::string& vendor, const std::string& body,
                           const std::string& prefix, const std::string& reason) const;

  ConfigRoot config_;
  std::string server_url_;
  IBrindavalHttpClient& http_;
  const Clock& time_;
  RecorderLog& log_;
  IWhatsDoneGenerator& whats_done_;
  AtomicWriteCalls& writes_;
};

}  // namespace drav
