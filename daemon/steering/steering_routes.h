#pragma once

// The five routes of the steering socket and the records the plug-in sends:
// each body is read strictly, checked rule by rule, and handed to the
// attachment registry. A body that cannot be read or breaks a rule is
// answered 400 "invalid_request", never saying which rule failed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "daemon/steering/mod_attachments.h"
#include "daemon/steering/steering_endpoint.h"

namespace drav {

struct SteeringAttachRequest {
  std::optional<std::string> session_id;
  std::optional<std::string> process_key;
  std::optional<std::string> replaces_agent_id;
  bool operator==(const SteeringAttachRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "SteeringAttachRequest", json::Member("sessionId", &SteeringAttachRequest::session_id).OmitWhenNull(),
      json::Member("processKey", &SteeringAttachRequest::process_key).OmitWhenNull(),
      json::Member("replacesAgentId", &SteeringAttachRequest::replaces_agent_id).OmitWhenNull());
};

struct SteeringNextRequest {
  std::optional<std::string> agent_id;
  bool idle = false;
  std::optional<std::string> outstanding;
  std::optional<std::string> process_key;
  bool operator==(const SteeringNextRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "SteeringNextRequest", json::Member("agentId", &SteeringNextRequest::agent_id).OmitWhenNull(),
      json::Member("idle", &SteeringNextRequest::idle),
      json::Member("outstanding", &SteeringNextRequest::outstanding).OmitWhenNull(),
      json::Member("processKey", &SteeringNextRequest::process_key).OmitWhenNull());
};

struct SteeringLinkRequest {
  std::optional<std::string> agent_id;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> session_id;
  std::optional<std::string> row_uuid;
  std::optional<std::string> process_key;
  bool operator==(const SteeringLinkRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "SteeringLinkRequest", json::Member("agentId", &SteeringLinkRequest::agent_id).OmitWhenNull(),
      json::Member("dispatchId", &SteeringLinkRequest::dispatch_id).OmitWhenNull(),
      json::Member("sessionId", &SteeringLinkRequest::session_id).OmitWhenNull(),
      json::Member("rowUuid", &SteeringLinkRequest::row_uuid).OmitWhenNull(),
      json::Member("processKey", &SteeringLinkRequest::process_key).OmitWhenNull());
};

struct SteeringUndeliveredRequest {
  std::optional<std::string> agent_id;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> outcome;
  std::optional<std::string> reason;
  std::optional<std::string> process_key;
  bool operator==(const SteeringUndeliveredRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "SteeringUndeliveredRequest", json::Member("agentId", &SteeringUndeliveredRequest::agent_id).OmitWhenNull(),
      json::Member("dispatchId", &SteeringUndeliveredRequest::dispatch_id).OmitWhenNull(),
      json::Member("outcome", &SteeringUndeliveredRequest::outcome).OmitWhenNull(),
      json::Member("reason", &SteeringUndeliveredRequest::reason).OmitWhenNull(),
      json::Member("processKey", &SteeringUndeliveredRequest::process_key).OmitWhenNull());
};

struct SteeringDetachRequest {
  std::optional<std::string> agent_id;
  std::optional<std::string> process_key;
  bool operator==(const SteeringDetachRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "SteeringDetachRequest", json::Member("agentId", &SteeringDetachRequest::agent_id).OmitWhenNull(),
      json::Member("processKey", &SteeringDetachRequest::process_key).OmitWhenNull());
};

class SteeringRoutes final : public ISteeringRouteTable {
 public:
  // 1 to 256 characters of printable ASCII, space included.
  static bool IsProcessKey(std::string_view text);
  // 1 to 100 ASCII letters, digits, ".", "-" or "_".
  static bool IsReason(std::string_view text);
  // A GUID in a standard notation (32 digits, 8-4-4-4-12, in braces or
  // parentheses; either case).
  static std::optional<json::Guid> ParseGuid(std::string_view text);

  // `attachments` must outlive the routes.
  explicit SteeringRoutes(ModAttachments& attachments) : attachments_(attachments) {}

  bool Has(std::string_view path) const override;
  boost::asio::awaitable<Result<SteeringHttpResponse>> HandleAsync(SteeringHttpRequest request,
                                                                    CancelToken cancel) override;

  boost::asio::awaitable<SteeringHttpResponse> AttachAsync(const SteeringHttpRequest& request, CancelToken cancel);
  boost::asio::awaitable<SteeringHttpResponse> NextAsync(const SteeringHttpRequest& request);
  boost::asio::awaitable<SteeringHttpResponse> LinkAsync(const SteeringHttpRequest& request);
  boost::asio::awaitable<SteeringHttpResponse> UndeliveredAsync(const SteeringHttpRequest& request);
  boost::asio::awaitable<SteeringHttpResponse> DetachAsync(const SteeringHttpRequest& request);

 private:
  ModAttachments& attachments_;
};

}  // namespace drav
