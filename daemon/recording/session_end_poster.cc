#include "daemon/recording/session_end_poster.h"

#include <exception>
#include <utility>

#include "core/http/http_error.h"
#include "core/http/retry.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/recording/hook_spool.h"
#include "recording/recorder_log.h"

namespace drav {

namespace asio = boost::asio;

SessionEndPoster::SessionEndPoster(ConfigRoot config, std::string server_url, IBrindavalHttpClient& http,
                                   const Clock& time, RecorderLog& log, IWhatsDoneGenerator& whats_done,
                                   AtomicWriteCalls& writes)
    : config_(std::move(config)),
      server_url_(std::move(server_url)),
      http_(http),
      time_(time),
      log_(log),
      whats_done_(whats_done),
      writes_(writes) {}

SessionEndDelivery SessionEndPoster::Spool(const std::string& session_id, const std::string& vendor,
                                           const std::string& body, const std::string& prefix,
                                           const std::string& reason) const {
  const HookSpool spool(config_, time_, server_url_, writes_);
  const bool spooled = spool.Append(session_id, "session-end/" + vendor, body);
  log_.Log(spooled ? recorder_log::kLogEndSpooled : recorder_log::kLogEndLost, prefix, reason);
  return spooled ? SessionEndDelivery::kDelivered : SessionEndDelivery::kLost;
}

asio::awaitable<SessionEndDelivery> SessionEndPoster::PostAsync(std::string session_id, std::string vendor,
                                                                std::string body, std::string log_prefix) {
  const HookSpool spool(config_, time_, server_url_, writes_);
  if (spool.HasBacklog(session_id)) {
    co_return Spool(session_id, vendor, body, log_prefix, "queued behind the session's spooled hooks");
  }
  try {
    TimeLimit limit = co_await TimeLimit::Start(time_, kPostTimeout, CancelToken());
    HttpClient client = http_.ForBackground();
    std::string request_body = body;
    Result<HttpResponse> response =
        co_await PostOnceAsync(client, server_url_ + "/hooks/session-end/" + vendor, std::move(request_body), time_,
                               std::chrono::milliseconds(kPostTimeout), limit.Token(), kJsonContentType);
    if (!response) {
      if (response.error().IsCancelled() || limit.Expired()) {
        co_return Spool(session_id, vendor, body, log_prefix,
                        "POST timed out after " + std::to_string(kPostTimeout.count()) + "s");
      }
      if (response.error().code == HttpReason::kRequestFailed) {
        co_return Spool(session_id, vendor, body, log_prefix, "POST failed: " + response.error().message);
      }
      log_.Log(recorder_log::kLogEndPostFailed, log_prefix, response.error().message);
      co_return SessionEndDelivery::kLost;
    }
    if (IsSuccessStatus(response->status)) {
      log_.Log(recorder_log::kLogEndPosted, log_prefix);
      if (response->body.find_first_not_of(" \t\r\n") != std::string::npos) {
        Result<json::JsonElement> answer = json::ParseElement(response->body);
        if (!answer) {
          log_.Log(recorder_log::kLogEndAnswerUnreadable, log_prefix, answer.error().message);
        } else if (std::optional<json::JsonElement> asked = json::MemberOf(*answer, "generate_whats_done");
                   asked && json::BoolOf(*asked) == true) {
          whats_done_.Start(session_id, vendor);
        }
      }
      co_return SessionEndDelivery::kDelivered;
    }
    if (HookSpool::IsRetryable(response->status)) {
      co_return Spool(session_id, vendor, body, log_prefix, "POST returned HTTP " + std::to_string(response->status));
    }
    log_.Log(recorder_log::kLogEndRefused, log_prefix, response->status);
    co_return SessionEndDelivery::kRejected;
  } catch (const std::exception& e) {
    log_.Log(recorder_log::kLogEndPostFailed, log_prefix, e.what());
    co_return SessionEndDelivery::kLost;
  }
}

}  // namespace drav
