#pragma once

// The hello exchange: a client introduces itself and learns the daemon's
// version, identity and capability tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

struct ClientHelloDto {
  std::optional<std::string> client_name;
  std::optional<std::string> client_version;
  // True when the client accepts an answer from a daemon still starting.
  std::optional<bool> accepts_starting;

  bool operator==(const ClientHelloDto&) const = default;
  static constexpr auto kJson = json::Record(
      "ClientHelloDto", json::Member("client_name", &ClientHelloDto::client_name),
      json::Member("client_version", &ClientHelloDto::client_version),
      json::Member("accepts_starting", &ClientHelloDto::accepts_starting).OmitWhenNull());
};

struct HelloReplyDto {
  static constexpr int32_t kProtocolVersion = 1;

  int32_t protocol_version = 0;
  std::optional<std::string> daemon_version;
  std::optional<std::string> daemon_name;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<int32_t> pid;
  std::optional<std::string> instance_id;
  // Present (true) only in the answer of a daemon still starting.
  std::optional<bool> starting;

  bool operator==(const HelloReplyDto&) const = default;
  static constexpr auto kJson = json::Record(
      "HelloReplyDto", json::Member("protocol_version", &HelloReplyDto::protocol_version),
      json::Member("daemon_version", &HelloReplyDto::daemon_version),
      json::Member("daemon_name", &HelloReplyDto::daemon_name),
      json::Member("capabilities", &HelloReplyDto::capabilities), json::Member("pid", &HelloReplyDto::pid),
      json::Member("instance_id", &HelloReplyDto::instance_id),
      json::Member("starting", &HelloReplyDto::starting).OmitWhenNull());
};

}  // namespace drav
