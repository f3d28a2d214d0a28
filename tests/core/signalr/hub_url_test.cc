/*
 * Checks with tables of literal URLs how hub addresses are built and taken apart. A base address
 * and a path give the hub endpoint, from which the negotiate and WebSocket URLs are derived, and
 * ParseHubUrl splits a URL into scheme, host, port and target.
 */
#include "core/signalr/hub_url.h"

#include <gtest/gtest.h>

namespace drav::signalr {
namespace {

TEST(HubUrlTest, EndpointDropsTrailingSlashesOfTheBase) {
  struct Case {
    const char* base;
    const char* endpoint;
  };
  // However many slashes end the base, one remains before the path, and a base path such as /team
  // is kept.
  for (const Case& c : {Case{"http://host:5000", "http://host:5000/hubs/sessions"},
                        Case{"http://host:5000/", "http://host:5000/hubs/sessions"},
                        Case{"https://host///", "https://host/hubs/sessions"},
                        Case{"https://host/team/", "https://host/team/hubs/sessions"}}) {
    EXPECT_EQ(HubEndpoint(c.base, "/hubs/sessions"), c.endpoint) << c.base;
  }
}

TEST(HubUrlTest, NegotiateAndSocketUrlsKeepTheQueryAndCarryNoBearer) {
  struct Case {
    const char* hub;
    const char* negotiate;
    const char* socket;
  };
  // The token is percent-encoded, because a bare + in a query is often read as a space: "a+b/="
  // becomes a%2Bb%2F%3D. An existing query is extended with &. For a hub ending in a slash,
  // negotiate adds no second one and the socket URL keeps it.
  for (const Case& c : {
           Case{"http://h/hubs/sessions", "http://h/hubs/sessions/negotiate?negotiateVersion=1",
                "ws://h/hubs/sessions?id=a%2Bb%2F%3D"},
           Case{"https://h:8443/hubs/sessions?x=1", "https://h:8443/hubs/sessions/negotiate?x=1&negotiateVersion=1",
                "wss://h:8443/hubs/sessions?x=1&id=a%2Bb%2F%3D"},
           Case{"http://h/hub/", "http://h/hub/negotiate?negotiateVersion=1", "ws://h/hub/?id=a%2Bb%2F%3D"},
       }) {
    EXPECT_EQ(NegotiateUrl(c.hub), c.negotiate);
    EXPECT_EQ(WebSocketUrl(c.hub, "a+b/="), c.socket);
  }
}

TEST(HubUrlTest, ParsesWhatASocketNeedsAndRefusesTheRest) {
  auto parsed = ParseHubUrl("WS://[::1]:81/hubs/sessions?id=x");
  ASSERT_TRUE(parsed);
  // The scheme comes back in lower case and the IPv6 host without its brackets.
  EXPECT_EQ(*parsed, (HubUrl{"ws", "::1", 81, "/hubs/sessions?id=x"}));
  EXPECT_EQ(ParseHubUrl("https://Example.COM")->target, "/");
  EXPECT_EQ(ParseHubUrl("https://Example.COM")->port, 443);
  EXPECT_EQ(ParseHubUrl("http://example.com?x")->target, "/?x");
  // In order: no scheme, an unsupported scheme, credentials in the URL, a port above 65535, an
  // empty host and an empty port.
  for (const char* bad : {"example.com/hub", "ftp://h/x", "http://user:pw@h/x", "http://h:99999/", "http://:80/",
                          "http://h:/x"}) {
    EXPECT_FALSE(ParseHubUrl(bad)) << bad;
  }
}

}  // namespace
}  // namespace drav::signalr
