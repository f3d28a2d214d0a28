#pragma once

// The JSON-RPC envelopes of the agent client protocol (one JSON object per
// line on an agent's standard streams). Wire names are explicit lower camel
// case; members are written in table order, `jsonrpc` last and never read;
// nothing is required on read and names match exactly (ContextOptions).

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.h"

namespace drav {

inline constexpr std::string_view kJsonRpcVersion = "2.0";

// A call that expects a response.
struct AcpRequest {
  int64_t id = 0;
  std::optional<std::string> method;
  std::optional<json::JsonElement> params;
  std::string jsonrpc = std::string(kJsonRpcVersion);

  bool operator==(const AcpRequest&) const = default;

  static constexpr auto kJson = json::Record(
      "AcpRequest", json::Member("id", &AcpRequest::id), json::Member("method", &AcpRequest::method),
      json::Member("params", &AcpRequest::params).OmitWhenNull(),
      json::Member("jsonrpc", &AcpRequest::jsonrpc).WriteOnly());
};

// A message that expects no response; it has no id.
struct AcpNotification {
  std::optional<std::string> method;
  std::optional<json::JsonElement> params;
  std::string jsonrpc = std::string(kJsonRpcVersion);

  bool operator==(const AcpNotification&) const = default;

  static constexpr auto kJson = json::Record(
      "AcpNotification", json::Member("method", &AcpNotification::method),
      json::Member("params", &AcpNotification::params).OmitWhenNull(),
      json::Member("jsonrpc", &AcpNotification::jsonrpc).WriteOnly());
};

// The error object of a response.
struct AcpError {
  int32_t code = 0;
  std::optional<std::string> message;
  std::optional<json::JsonElement> data;

  bool operator==(const AcpError&) const = default;

  static constexpr auto kJson = json::Record("AcpError", json::Member("code", &AcpError::code),
                                             json::Member("message", &AcpError::message),
                                             json::Member("data", &AcpError::data).OmitWhenNull());
};

struct AcpResponse {
  int64_t id = 0;
  std::optional<json::JsonElement> result;
  std::optional<AcpError> error;
  std::string jsonrpc = std::string(kJsonRpcVersion);

  bool operator==(const AcpResponse&) const = default;

  static constexpr auto kJson = json::Record(
      "AcpResponse", json::Member("id", &AcpResponse::id),
      json::Member("result", &AcpResponse::result).OmitWhenNull(),
      json::Member("error", &AcpResponse::error).OmitWhenNull(),
      json::Member("jsonrpc", &AcpResponse::jsonrpc).WriteOnly());
};

}  // namespace drav
