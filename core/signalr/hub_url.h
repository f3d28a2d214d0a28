#pragma once

// URLs of a hub: the endpoint, its negotiate request and its WebSocket.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drav::signalr {

// An absolute http, https, ws or wss URL split into the parts a socket needs.
struct HubUrl {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  uint16_t port = 0;   // the scheme's default when the URL names none
  std::string target;  // path and query, "/" at least
  bool operator==(const HubUrl&) const = default;

  bool secure() const { return scheme == "https" || scheme == "wss"; }
};

// None when `url` is not an absolute http(s)/ws(s) URL with a host. User
// information ("user:pass@") is refused: credentials go in headers.
std::optional<HubUrl> ParseHubUrl(std::string_view url);

// `base_url` with its trailing "/" characters removed, followed by
// `hub_path` ("/hubs/sessions").
std::string HubEndpoint(std::string_view base_url, std::string_view hub_path);

// The negotiate request of `hub_url`: "/negotiate" appended to the path,
// any query kept, then "negotiateVersion=1".
std::string NegotiateUrl(std::string_view hub_url);

// The WebSocket URL of `hub_url` for a negotiated connection: http(s)
// becomes ws(s), and "id=<connection token>" (percent-encoded) is added to
// the query.
std::string WebSocketUrl(std::string_view hub_url, std::string_view connection_token);

// Percent-encodes everything but the unreserved characters (RFC 3986).
std::string PercentEncode(std::string_view text);

}  // namespace drav::signalr
