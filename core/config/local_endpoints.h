#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error.h"
#include "core/config/local_state.h"

namespace drav {

// What a server URL points at, against one read of the installation registry.
struct OrdinaryEndpoint {
  bool operator==(const OrdinaryEndpoint&) const = default;
};
struct LocalEndpoint {
  LocalInstallation installation;
  bool operator==(const LocalEndpoint&) const = default;
};
struct RetiredEndpoint {
  RetiredInstallation installation;
  bool operator==(const RetiredEndpoint&) const = default;
};
struct UndeterminedEndpoint {
  std::string reason;
  bool operator==(const UndeterminedEndpoint&) const = default;
};
using LocalEndpointClass = std::variant<OrdinaryEndpoint, LocalEndpoint, RetiredEndpoint, UndeterminedEndpoint>;

// Classifies server URLs against one registry read. Built afresh wherever
// current state matters; never refreshed in place.
class LocalEndpoints {
 public:
  explicit LocalEndpoints(StateRead<InstallRegistry> registry) : registry_(std::move(registry)) {}

  std::optional<LocalInstallation> Active() const;
  // The port of an "http" URL on localhost, 127.0.0.1 or [::1] without user
  // information, query or fragment (80 when none is given); else none.
  static std::optional<int32_t> LoopbackPort(const std::optional<std::string>& url);
  LocalEndpointClass Classify(const std::optional<std::string>& url) const;
  // The installation's own URL (plus the URL's path) for a Local URL;
  // otherwise `url` unchanged.
  std::string Canonicalize(const std::string& url) const;

 private:
  StateRead<InstallRegistry> registry_;
};

// The refusal to send anything to a retired local installation, or to a
// loopback address whose status cannot be told.
struct LocalDestination {
  // The refusal text for a classified server URL, or none.
  static std::optional<std::string> Refusal(const std::optional<std::string>& server_url,
                                            const std::optional<LocalEndpointClass>& endpoint_class);
  // The refusal text for a concrete request target (http, https, ws or wss
  // URL), or none. With `root`, loopback targets are classified against a
  // fresh read of its registry (other targets never touch the disk);
  // without one, `refusal` applies to targets whose origin is that of
  // `refused_server_url`.
  static std::optional<std::string> Refusal(std::string_view target, const std::optional<LocalRoot>& root,
                                            const std::optional<std::string>& refused_server_url,
                                            const std::optional<std::string>& refusal);
  // The reason code of Check's error.
  static constexpr std::string_view kRefused = "local_destination_refused";
  // As Refusal: an error (kRefused) whose message is the refusal text.
  static Result<void> Check(std::string_view target, const std::optional<LocalRoot>& root,
                            const std::optional<std::string>& refused_server_url,
                            const std::optional<std::string>& refusal);
};

}  // namespace drav
