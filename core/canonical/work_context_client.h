#pragma once

// Reading work context from the server: the common check of a session or
// agent id before it goes into a server path or is compared as a key, and
// the client that reads a session's summary
// (GET /api/sessions/<id>/summary). A refusal carries the server's error
// body; transport and JSON failures are an outcome with status 0, never an
// error: only the caller's cancellation (and faults that are not a read
// failure) fail the call.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/contracts/work_context_records.h"
#include "core/http/http_handler.h"

namespace drav {

struct WorkContextIds {
  // None for an absent or empty id, "." and ".."; the id unchanged otherwise.
  static std::optional<std::string> Validate(std::optional<std::string_view> id);
};

template <class T>
struct WorkContextOutcome {
  // The HTTP status, or 0 when no answer was obtained.
  int status_code = 0;
  std::optional<T> body;
  std::optional<WorkItemErrorDto> error;

  bool Succeeded() const { return status_code >= 200 && status_code <= 299 && body.has_value(); }
  bool operator==(const WorkContextOutcome&) const = default;
};

inline constexpr std::string_view kSessionSummaryRoute = "/api/sessions/";

class WorkContextClient {
 public:
  // `base_url` without a trailing "/".
  WorkContextClient(HttpClient client, std::string base_url);

  // Nothing is sent for an id that is unusable once canonical.
  boost::asio::awaitable<Result<WorkContextOutcome<SessionSummaryDto>>> GetSessionSummaryAsync(
      std::string_view session_id, CancelToken cancel) const;

 private:
  HttpClient client_;
  std::string base_url_;
};

}  // namespace drav
