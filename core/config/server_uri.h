#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

// The parts of an absolute hierarchical URI ("scheme://authority/path?query#fragment")
// as the configuration layer needs them for server URLs.
struct ServerUri {
  std::string scheme;     // lower case
  std::string user_info;  // without the "@"
  std::string host;       // lower case; an IPv6 literal keeps its brackets
  std::optional<int32_t> port;
  std::string path;  // "/" when the authority is followed by nothing
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The explicit port, else the scheme's default (80, 443; -1 when unknown).
  int32_t EffectivePort() const;
  bool IsDefaultPort() const;
  // "[user@]host[:port]", the port only when it is not the scheme's default.
  std::string Authority(bool with_user_info) const;

  // None unless `text` is "scheme://" followed by a non-empty host. A text
  // with a space or a control character is refused (see
  // HasSpaceOrControl).
  static std::optional<ServerUri> Parse(std::string_view text);

  // Whether `text` holds a space, an ASCII control character (CR, LF, NUL,
  // ...) or DEL. Such a URL would put raw bytes into an HTTP request line or
  // header, so it is never used.
  static bool HasSpaceOrControl(std::string_view text);
};

// `text` without its trailing "/" characters.
std::string WithoutTrailingSlashes(std::string_view text);

// localhost, any 127.0.0.0/8 address or [::1].
bool IsLoopbackHost(std::string_view host);

}  // namespace drav
