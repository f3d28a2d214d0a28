#include "core/config/server_uri.h"

#include <gtest/gtest.h>

namespace drav {
namespace {

// Such bytes would reach an HTTP request line or header as they are.
TEST(ServerUriTest, RefusesSpacesAndControlCharacters) {
  for (const char* text : {"http://h/a b", "http://h/\r\nX-Injected: 1", "http://h\n/", "http://h/\t", "http://h/\x7f",
                           " http://h/", "http://h/\x01"}) {
    EXPECT_TRUE(ServerUri::HasSpaceOrControl(text)) << text;
    EXPECT_FALSE(ServerUri::Parse(text)) << text;
  }
  for (const char* text : {"http://h/a%20b", "https://drav.example:8443/team?x=1", "http://[::1]:5000/é"}) {
    EXPECT_FALSE(ServerUri::HasSpaceOrControl(text)) << text;
    EXPECT_TRUE(ServerUri::Parse(text)) << text;
  }
}

}  // namespace
}  // namespace drav
