#pragma once

// The one door through which an evidence-route run reads a recorded
// session's evidence: one GET of a route below the session, answered by its
// status and body text, interpreted by each caller. It never retries; a
// transport failure or the HTTP client's own time-out is an ordinary result
// with status 0, so every reader handles "no answer" as one more failed read.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/http/http_handler.h"
#include "eval/evidence_http.h"

namespace drav {

class EvidenceReadClient {
 public:
  using Query = std::vector<std::pair<std::string, std::string>>;

  // `http` is shared with the rest of the run; its handlers bring the
  // authentication, the common headers and the request time-out.
  EvidenceReadClient(const HttpClient& http, std::string server_url, std::string session_id);

  // GET <server>/api/sessions/<id>/<route>?<query>: the route inserted as
  // it is ("evidence-calls/summary" stays two segments), keys as they are,
  // values percent-encoded, items in the given order ("?" even when empty).
  // Every status is a result with its whole body; status 0 with the failure's
  // text when no answer came, or "the request timed out" for the client's
  // own time-out. Fails only when `cancel` ends the read ("cancelled") or the
  // server URL is not an absolute URL ("argument").
  boost::asio::awaitable<Result<EvidenceHttpResult>> GetAsync(std::string_view route, const Query& query,
                                                              CancelToken cancel) const;

  // The URL GetAsync sends.
  std::string Url(std::string_view route, const Query& query) const;

 private:
  HttpClient http_;
  std::string server_url_;
  std::string session_id_;
};

}  // namespace drav
