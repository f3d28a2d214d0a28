#pragma once

// Turns a 401 refusal of the daemon's bearer into one self-contained line:
// the request, the server's error code, the token's claims against the local
// clock, and the local time. The token itself never appears in the line.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/http/http_handler.h"

namespace drav {

// Takes one report line, for one call that may see a refusal.
using ReportSink = std::function<void(const std::string& line)>;

// Where the report lines of refused bearers go; called on the thread of the
// refused request.
class IBearerRejectionSink {
 public:
  virtual ~IBearerRejectionSink() = default;
  virtual void BearerRejected(const std::string& report) = 0;
};

namespace BearerRejection {

// "401 from <method> <path>: server error=<code or ->; <bearer>; local_now=<time>"
std::string Describe(std::string_view method, std::optional<std::string_view> url,
                     std::optional<std::string_view> error_code, std::optional<std::string_view> bearer,
                     std::chrono::system_clock::time_point now);
// "bearer sub=... iat=... exp=... (Ns from now)" or "bearer is not a readable JWT".
std::string DescribeBearer(std::string_view bearer, std::chrono::system_clock::time_point now);
// Cut to 200 characters plus "…", control characters replaced by "?".
std::string Printable(std::string_view text);
// The "error" parameter of the first Bearer challenge that has one.
std::optional<std::string> ChallengeError(const std::vector<std::string>& challenges);
std::vector<std::pair<std::string, std::string>> AuthParams(std::string_view text);
// The string member "error" of a JSON object body of at most 4096 bytes.
std::optional<std::string> ReadErrorCode(const HttpResponse& response);

}  // namespace BearerRejection

class BearerRejectionReportHandler final : public DelegatingHandler {
 public:
  BearerRejectionReportHandler(const Clock& clock, Shared<IBearerRejectionSink> sink)
      : clock_(clock), sink_(std::move(sink)) {}

  // Reports every 401 once to the sink; the response is returned unchanged.
  boost::asio::awaitable<Result<HttpResponse>> SendAsync(HttpRequest request, CancelToken cancel) override;

 private:
  const Clock& clock_;
  const Shared<IBearerRejectionSink> sink_;
};

}  // namespace drav
