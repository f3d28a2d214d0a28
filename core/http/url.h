#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/url_mask.h"

namespace drav {

// Resolves `reference` (absolute or relative) against the absolute `base`;
// none when either cannot be parsed.
std::optional<std::string> ResolveUrl(std::string_view base, std::string_view reference);

// The host and port of an absolute URL.
struct UrlHostPort {
  // In its ASCII form (an international name in punycode), lower case.
  std::string host;
  // The port written in the URL, else 80 for http and 443 for https, else -1.
  int32_t port = -1;
};

// None when `url` is not an absolute URL or names no host (a file: URL, a
// bare path).
std::optional<UrlHostPort> AbsoluteUrlHostPort(std::string_view url);

// Percent-encodes everything but the unreserved characters (RFC 3986).
std::string PercentEncode(std::string_view text);

// An application/x-www-form-urlencoded body of `fields`, in order.
std::string FormUrlEncode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace drav
