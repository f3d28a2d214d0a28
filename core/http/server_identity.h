#pragma once

// The canonical identity of a server URL: scheme, lower-case host, explicit
// port and the path without trailing slashes, so that the ways of writing
// one server compare equal. It keys every per-server file and check.

#include <optional>
#include <string>
#include <string_view>

namespace drav::ServerIdentity {

// "scheme://host:port/path" or none for an absent, blank, non-http(s) URL or
// one with user information, a query or a fragment.
std::optional<std::string> Canonicalize(std::optional<std::string_view> url);

// True only when both canonicalise to the same string.
bool SameServer(std::optional<std::string_view> a, std::optional<std::string_view> b);

// Both absent or empty: true; exactly one: false; else SameServer.
bool Matches(std::optional<std::string_view> a, std::optional<std::string_view> b);

}  // namespace drav::ServerIdentity
